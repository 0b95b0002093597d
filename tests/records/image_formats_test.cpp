/*
 * Checks that ImageFile turns ELF, Intel HEX and S-record files into one flat image, and that the
 * commands writing records make proper use of it. The fixture firmware is compared byte for byte
 * with the output of objcopy and srec_cat, so the expected image never comes from the code under
 * test. Small files put together in memory by elf, ihex and srec then show the refusals, with the
 * whole error text compared. Format sniffing is tried on bare bytes, without a file. The last
 * tests go through the package and boot settings writers, where a refusal has to leave the output
 * directory empty.
 */
#include "records/image_formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "package/ota_package.h"
#include "records/bootsetting.h"
#include "records/image_facts.h"
#include "support/archive_oracle.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::TempDir;

const std::string FIRMWARE = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/firmware/";
// The fixture's own facts (app.ld, app.c): linked at the slot 0x08010000, its
// last bytes the 16 of the settings 0x800 into the slot.
constexpr std::uint32_t SLOT = 0x08010000;
// One past the last byte of the image, which is the form srec_cat's fill range takes. 0x08010000 +
// 0x800 + 0x10 gives 0x08010810, so END - SLOT is 2064 bytes.
constexpr std::uint32_t END = SLOT + 0x800 + 16;

// The whole image as the file gives it, read in pieces of `piece` bytes.
std::vector<std::uint8_t> read_all(const ImageFile& image, std::size_t piece) {
    // The bytes gathered so far double as the offset of the next read, so the image is asked for
    // its parts front to back without gaps or repeats. A read of 0 bytes ends the loop, which
    // means `piece` must be above 0 for anything to be read.
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> block(piece);
    // Only the first n bytes of the block are taken: after a short last read the rest of it still
    // holds bytes of the piece before.
    for (std::size_t n; (n = image.read(block, all.size())) > 0;)
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    return all;
}

// Lower-case hex without leading zeros, so SLOT becomes 0x8010000. The srec_cat arguments below
// are built from it, with a minus sign put in front where an offset goes downwards.
std::string hex_text(std::uint64_t value) {
    std::ostringstream s;
    s << "0x" << std::hex << value;
    return s.str();
}

// The flat image by the toolchain's own tools: objcopy for the ELF file,
// srec_cat for the HEX and S-record files objcopy made from it.
struct OracleCase {
    std::string name, file;
    // The first item is the program to run and the rest are its arguments. "IN" is a placeholder
    // too, for the fixture file. Both are filled in by the test body, since the output path lies
    // in a temporary directory that exists only while the test runs.
    std::vector<std::string> oracle;  // "OUT" stands for the output file
};

class ImageFormatsOracle : public ::testing::TestWithParam<OracleCase> {};

// Runs the outside tool first and takes its output file as the truth, then holds ImageFile to it
// in load address, size, content and CRC. The tool's exit status and output size are asserted
// before that, so a tool that failed or wrote an empty file stops the test instead of serving as
// the expected image.
TEST_P(ImageFormatsOracle, FlatImageIsTheToolsOwn) {
    const OracleCase& c = GetParam();
    TempDir dir;
    const std::string out = dir / "oracle.bin";
    std::vector<std::string> args(c.oracle.begin() + 1, c.oracle.end());
    for (std::string& arg : args) {
        if (arg == "OUT") arg = out;
        if (arg == "IN") arg = FIRMWARE + c.file;
    }
    const test::RunResult run = test::run_program(c.oracle.front(), args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::uint8_t> expected = test::read_bytes(out);
    // 0x810, or 2064 bytes. This ties the tool's output to the constants above, so a rebuilt
    // fixture of another length is noticed here and not as a puzzling mismatch further down.
    ASSERT_EQ(expected.size(), END - SLOT);

    const ImageFile image(FIRMWARE + c.file);
    EXPECT_EQ(image.load_address(), SLOT);
    EXPECT_EQ(image.size(), expected.size());
    // Pieces that end inside runs and gaps alike.
    EXPECT_EQ(read_all(image, 4096), expected);
    // 7 does not divide 2064 (294 * 7 = 2058), so the image cannot be covered by full pieces alone
    // and the end of the image falls inside a block. The 4096-byte block above is larger than the
    // whole image.
    EXPECT_EQ(read_all(image, 7), expected);
    const ImageFacts facts = image.measure();
    EXPECT_EQ(facts.size, expected.size());
    // The CRC is taken over the tool's flat file, so the 0xFF fill between segments counts towards
    // it just as the loaded bytes do.
    EXPECT_EQ(facts.crc, CRC32_2().from_array(expected));
}

// srec_cat applies its filters from left to right: the fill comes first and so names its range in
// the original addresses, SLOT up to but not including END. The negative offset then moves the
// data down to address 0. Without it the binary output would start with padding for all the
// addresses below SLOT. objcopy needs no such step, as its binary output starts at the lowest
// loaded address.
INSTANTIATE_TEST_SUITE_P(
    Toolchain, ImageFormatsOracle,
    ::testing::Values(OracleCase{"elf",
                                 "app.elf",
                                 {"/usr/bin/arm-none-eabi-objcopy", "--gap-fill", "0xff", "-O", "binary",
                                  "IN", "OUT"}},
                      OracleCase{"hex",
                                 "app.hex",
                                 {"/usr/bin/srec_cat", "IN", "-Intel", "-fill", "0xFF", hex_text(SLOT),
                                  hex_text(END), "-offset", "-" + hex_text(SLOT), "-o", "OUT", "-Binary"}},
                      OracleCase{"srec",
                                 "app.srec",
                                 {"/usr/bin/srec_cat", "IN", "-Motorola", "-fill", "0xFF", hex_text(SLOT),
                                  hex_text(END), "-offset", "-" + hex_text(SLOT), "-o", "OUT", "-Binary"}}),
    [](const auto& info) { return info.param.name; });

// ---- Files made here, to show each refusal ----

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    // Least significant byte first: 0x08010000 is stored as 00 00 01 08. The four bytes must
    // already exist in `b`, as nothing is grown here.
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One program header to be written by elf(). The defaults let a test name just the type, load
// address and length, as in {1, SLOT, 16}.
struct Segment {
    std::uint32_t type = 1;  // PT_LOAD
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t offset = 0;  // 0: right after the program headers and the segments before
};

// An ELF32 file: the 52-byte header, its program headers right after it,
// then each segment's bytes (0xA5).
std::vector<std::uint8_t> elf(const std::vector<Segment>& segments, std::uint8_t elf_class = 1,
                              std::uint8_t data = 1) {
    // Room for every program header is made up front, so segment bytes start after the last of
    // them: at 84 with one segment and at 116 with two. Header fields not set below stay 0.
    std::vector<std::uint8_t> b(52 + 32 * segments.size(), 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
    b[4] = elf_class;                                    // EI_CLASS: 1 is 32-bit
    b[5] = data;                                         // EI_DATA: 1 is little-endian
    b[6] = 1;                                            // EI_VERSION
    b[16] = 2;                                           // e_type: ET_EXEC
    b[18] = 40;                                          // e_machine: EM_ARM
    b[20] = 1;                                           // e_version
    put32(b, 28, 52);                                    // e_phoff
    b[40] = 52;                                          // e_ehsize
    b[42] = 32;                                          // e_phentsize
    // Only the low byte of the count is written, which limits a file made here to 255 segments.
    b[44] = static_cast<std::uint8_t>(segments.size());  // e_phnum
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const std::size_t ph = 52 + 32 * i;
        // The current end of the file is where this segment's bytes will go, so it has to be read
        // before the resize at the end of the loop body. With two 16-byte segments the offsets are
        // 116 and 132.
        const std::uint32_t offset = s.offset ? s.offset : static_cast<std::uint32_t>(b.size());
        put32(b, ph + 0, s.type);     // p_type
        put32(b, ph + 4, offset);     // p_offset
        put32(b, ph + 8, s.paddr);    // p_vaddr
        put32(b, ph + 12, s.paddr);   // p_paddr
        put32(b, ph + 16, s.filesz);  // p_filesz
        put32(b, ph + 20, s.filesz);  // p_memsz
        // A segment with an offset of its own adds no bytes to the file; its header merely points
        // to the place given.
        if (!s.offset) b.resize(b.size() + s.filesz, 0xA5);
    }
    return b;
}

// One Intel HEX line: count, address, type, data and the two's complement checksum.
std::string ihex(std::uint16_t address, std::uint8_t type, const std::vector<std::uint8_t>& data) {
    // The count covers the data bytes alone, unlike an S-record's, and the address goes high byte
    // first. The count is a single byte, so `data` may hold at most 255 bytes.
    std::vector<std::uint8_t> r{static_cast<std::uint8_t>(data.size()),
                                static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                type};
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t v : r)
        sum += v;
    // Makes all bytes of the record, checksum included, add up to 0 modulo 256. For address 2 with
    // data 3, 4 the sum is 2 + 2 + 3 + 4 = 0x0B and the checksum 0xF5. When the sum's low byte is
    // 0, the cast turns 0x100 into 0.
    r.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    for (const std::uint8_t v : r) {
        static const char* digits = "0123456789ABCDEF";
        line += digits[v >> 4];
        line += digits[v & 15];
    }
    return line + "\n";
}

// One S-record line: type, count, address of `address_bytes`, data and the ones' complement checksum.
std::string srec(int type, std::uint32_t address, std::size_t address_bytes,
                 const std::vector<std::uint8_t>& data) {
    // The count takes in the address, the data and the checksum byte, so a 4-byte address with 3
    // data bytes gives 8. The caller has to pass the address width that belongs to the type: 2 for
    // S1, 3 for S2, 4 for S3.
    std::vector<std::uint8_t> r{static_cast<std::uint8_t>(address_bytes + data.size() + 1)};
    // High byte first. The index is unsigned, so it is tested before it is lowered; a test for i
    // >= 0 would never end the loop.
    for (std::size_t i = address_bytes; i-- > 0;)
        r.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t v : r)
        sum += v;
    // The cast keeps the low byte of the inverted sum. For an S3 record at SLOT with data 1, 2, 3
    // the sum is 8 + 8 + 1 + 6 = 0x17, which gives 0xE8.
    r.push_back(static_cast<std::uint8_t>(~sum));
    std::string line = "S" + std::to_string(type);
    for (const std::uint8_t v : r) {
        static const char* digits = "0123456789ABCDEF";
        line += digits[v >> 4];
        line += digits[v & 15];
    }
    return line + "\r\n";
}

// Goes by the string's length, not by a terminator, so zero bytes inside the text are kept.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The line ":00000001FF": no data, type 01. Put at the end of the cases whose fault lies
// elsewhere, so that a missing end record is not what gets reported.
const std::string HEX_END = ihex(0, 0x01, {});
const std::string SREC_END = srec(9, 0, 2, {});

struct Refusal {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and it must be unique within the suite.
    std::string name;
    std::vector<std::uint8_t> content;
    std::string message;  // after the file's path
};

class ImageFormatsRefusal : public ::testing::TestWithParam<Refusal> {};

// The refusal has to come from ImageFile's constructor, before any byte of the image is asked for.
// The message is compared whole, path included, so a change of wording in the reader has to be
// made in the table below as well.
TEST_P(ImageFormatsRefusal, IsOneLineNamingTheFault) {
    TempDir dir;
    const std::string path = dir / "image";
    test::write_bytes(path, GetParam().content);
    try {
        ImageFile image(path);
        FAIL() << "read as " << format_name(image.format()) << " of " << image.size() << " bytes";
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), path + GetParam().message);
    }
}

// The checksum's last digit changed.
std::string corrupt_checksum(std::string line) {
    // Skips the line end, which is "\n" from ihex and "\r\n" from srec, to reach the last checksum
    // digit. The new digit differs from the old one and is still a hex digit, so the record keeps
    // its form and only its sum is off: F5 becomes F0, E8 becomes E0.
    char& digit = line[line.find_last_not_of("\r\n")];
    digit = digit == '0' ? '1' : '0';
    return line;
}

// The line end is put back so that the shortened record is still a line. Keeping 15 characters of
// an Intel HEX line leaves the colon and 7 bytes: 4 of header, 2 of data and one that stands in
// the checksum's place.
std::string cut(const std::string& line, std::size_t keep) {
    return line.substr(0, keep) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageFormatsRefusal,
    ::testing::Values(
        Refusal{"hex_checksum", bytes_of(ihex(0, 0, {1, 2}) + corrupt_checksum(ihex(2, 0, {3, 4})) + HEX_END),
                " line 2: record checksum error (the record holds 0xf0, its bytes give 0xf5)"},
        Refusal{"hex_without_end", bytes_of(ihex(0, 0, {1, 2})),
                " ends at line 1 without its end-of-file record (type 01): the file is truncated"},
        // The last line cut short, as a copy that stopped would leave it.
        Refusal{"hex_cut_line", bytes_of(ihex(0, 0, {1, 2}) + cut(ihex(2, 0, {1, 2, 3, 4, 5, 6, 7, 8}), 15)),
                " line 2: the record holds 2 data bytes where its count says 8"},
        Refusal{"hex_overlap", bytes_of(ihex(0x10, 0, {1, 2, 3, 4}) + ihex(0x12, 0, {5, 6}) + HEX_END),
                ": line 1 (0x00000010..0x00000013) and line 2 (0x00000012..0x00000013) overlap at 0x00000012; "
                "an image loads each address once"},
        // 2 MiB apart through an extended linear address.
        Refusal{"hex_gap", bytes_of(ihex(0, 0, {1}) + ihex(0, 4, {0x00, 0x20}) + ihex(0, 0, {2}) + HEX_END),
                ": 2097151 bytes of fill between line 1 (0x00000000..0x00000000) and line 3 "
                "(0x00200000..0x00200000), more than the 1 MiB one image may hold; an image of one memory is "
                "wanted (data meant for RAM must load in flash)"},
        Refusal{"hex_no_data", bytes_of(ihex(0, 4, {0x08, 0x01}) + HEX_END),
                " holds no data records, so its image would be 0 bytes long; give the build's image file"},
        Refusal{"hex_past_its_64_kib", bytes_of(ihex(0xFFFC, 0, {1, 2, 3, 4, 5, 6, 7, 8}) + HEX_END),
                " line 1: its 8 bytes at offset 0xfffc run past the 64 KiB an address record reaches"},
        Refusal{"hex_unknown_type", bytes_of(ihex(0, 0, {1}) + ihex(0, 6, {}) + HEX_END),
                " line 2: record type 0x06 is none of Intel HEX's (0x00 to 0x05)"},
        Refusal{"hex_after_end", bytes_of(ihex(0, 0, {1}) + HEX_END + ihex(1, 0, {2})),
                " line 3: a record after the end-of-file record"},
        Refusal{"srec_checksum",
                bytes_of(srec(0, 0, 2, {'h', 'i'}) + corrupt_checksum(srec(3, SLOT, 4, {1, 2, 3})) + SREC_END),
                " line 2: record checksum error (the record holds 0xe0, its bytes give 0xe8)"},
        Refusal{"srec_without_termination", bytes_of(srec(1, 0x100, 2, {1, 2})),
                " ends at line 1 without its termination record (S7, S8 or S9): the file is truncated"},
        Refusal{"srec_past_32_bits", bytes_of(srec(3, 0xFFFFFFFE, 4, {1, 2, 3}) + SREC_END),
                " line 1: data at 0xfffffffe runs past the end of the 32-bit address space"},
        Refusal{"srec_overlap", bytes_of(srec(2, 0x1000, 3, {1, 2}) + srec(1, 0x1001, 2, {3}) + SREC_END),
                ": line 1 (0x00001000..0x00001001) and line 2 (0x00001001..0x00001001) overlap at 0x00001001; "
                "an image loads each address once"},
        Refusal{"srec_count", bytes_of(srec(1, 0x100, 2, {1}) + srec(5, 2, 2, {}) + SREC_END),
                " line 2: the count record says 2 data records, the file holds 1 before it"},
        Refusal{"elf_64_bit", elf({{1, SLOT, 16}}, 2),
                " is an ELF file for a 64-bit target; an image is read from a 32-bit little-endian ELF file"},
        Refusal{"elf_big_endian", elf({{1, SLOT, 16}}, 1, 2),
                " is an ELF file for a big-endian target; an image is read from a 32-bit little-endian ELF file"},
        Refusal{"elf_header_cut",
                [] {
                    std::vector<std::uint8_t> b = elf({{1, SLOT, 16}});
                    // 40 bytes still hold the magic, class and byte order at the front, so the
                    // file is recognised as 32-bit little-endian ELF and it is the 52-byte header
                    // that does not fit.
                    b.resize(40);
                    return b;
                }(),
                " is an ELF file cut short: its header reaches byte 52 of a 40-byte file"},
        Refusal{"elf_segment_cut",
                [] {
                    std::vector<std::uint8_t> b = elf({{1, SLOT, 16}});
                    // The segment's 16 bytes lie at 84 to 99 and so end at byte 100. Taking one
                    // off leaves both kinds of header whole and cuts just the segment.
                    b.resize(b.size() - 1);
                    return b;
                }(),
                " is an ELF file cut short: segment 0 reaches byte 100 of a 99-byte file"},
        Refusal{"elf_overlap", elf({{1, SLOT, 16}, {1, SLOT + 8, 16}}),
                ": segment 0 (0x08010000..0x0801000f) and segment 1 (0x08010008..0x08010017) overlap at "
                "0x08010008; an image loads each address once"},
        // A segment loaded into RAM beside the flash one.
        Refusal{"elf_ram_segment", elf({{1, SLOT, 16}, {1, 0x20000000, 4}}),
                ": 402587632 bytes of fill between segment 0 (0x08010000..0x0801000f) and segment 1 "
                "(0x20000000..0x20000003), more than the 1 MiB one image may hold; an image of one memory is "
                "wanted (data meant for RAM must load in flash)"},
        Refusal{"elf_past_32_bits", elf({{1, 0xFFFFFFF0, 32}}),
                ": segment 0 loads 32 bytes at 0xfffffff0, past the end of the 32-bit address space"},
        // .bss alone: memory but no file bytes, and a note segment.
        Refusal{"elf_zero_bytes", elf({{1, 0x20000000, 0}, {4, 0, 8}}),
                " loads no bytes (no PT_LOAD segment holds file bytes), so its image would be 0 bytes long; "
                "give the build's image file"}),
    [](const auto& info) { return info.param.name; });

// What is not a record in form stays a .bin, byte for byte; what is, is
// held to every rule.
TEST(ImageFormats, FormatIsToldByContent) {
    struct Case {
        const char* why;
        std::string head;
        ImageFormat format;
    };
    // Makes a head that fills the whole sniffing window with no line end in it, which is taken as
    // Bin. The lone ":00000001FF" has no line end either, but it is shorter than the window and
    // still counts as a record.
    const std::string long_line(SNIFF_SIZE, 'A');
    // The binary heads give their length because they hold zero bytes; the vector table starts
    // with one and would otherwise be an empty string. The ELF magic is split in two literals
    // since E is a hex digit and "\x7FE" would be read as one escape.
    for (const Case& c : {
             Case{"ELF magic",
                  std::string("\x7F"
                              "ELF\x01\x01",
                              6),
                  ImageFormat::Elf},
             Case{"a HEX record", ":020000040801F1\r\n:10", ImageFormat::IntelHex},
             Case{"an S-record, lower case", "S00600004844521b\n", ImageFormat::SRecord},
             Case{"a HEX record alone without its line end", ":00000001FF", ImageFormat::IntelHex},
             Case{"text after a colon", ":hello world\n", ImageFormat::Bin},
             Case{"an odd number of digits", ":00000001F\n", ImageFormat::Bin},
             Case{"S and a letter", "SA0600004844521B\n", ImageFormat::Bin},
             Case{"a vector table", std::string("\x00\x40\x00\x20\x45\x00\x01\x08", 8), ImageFormat::Bin},
             Case{"no line end within the head", ":" + long_line.substr(1), ImageFormat::Bin},
             Case{"empty", "", ImageFormat::Bin},
         }) {
        const std::vector<std::uint8_t> head = bytes_of(c.head);
        EXPECT_EQ(sniff_image_format(head), c.format) << c.why;
    }
}

// Records in any order; a segment address (type 02) as well as a linear one (type 04).
TEST(ImageFormats, ReadsRecordsOutOfOrderAndFillsTheGaps) {
    TempDir dir;
    // The type 04 record sets the upper half of the address to 0x0801, and the data records follow
    // at offsets 8, 0 and 4. The load address is therefore the lowest one, 0x08010000, and not
    // that of the first data record. Offsets 2 to 3 and 5 to 7 are filled with 0xFF, which makes
    // 10 bytes in all.
    test::write_text(dir / "scattered.hex", ihex(0, 4, {0x08, 0x01}) + ihex(0x0008, 0, {5, 6}) +
                                                ihex(0x0000, 0, {1, 2}) + ihex(0x0004, 0, {3}) + HEX_END);
    const ImageFile scattered(dir / "scattered.hex");
    EXPECT_EQ(scattered.format(), ImageFormat::IntelHex);
    EXPECT_EQ(scattered.load_address(), SLOT);
    // Pieces of 3 split the image as {1, 2, FF}, {FF, 3, FF}, {FF, FF, 5}, {6}, so single reads
    // have to join data and fill in both orders.
    EXPECT_EQ(read_all(scattered, 3),
              std::vector<std::uint8_t>({1, 2, 0xFF, 0xFF, 3, 0xFF, 0xFF, 0xFF, 5, 6}));

    // A type 02 value is shifted left by 4 bits, not 16: 0x1000 becomes 0x10000, and with the
    // offset 0x0010 the byte loads at 0x00010010.
    test::write_text(dir / "segment.hex", ihex(0, 2, {0x10, 0x00}) + ihex(0x0010, 0, {7}) + HEX_END);
    const ImageFile segment(dir / "segment.hex");
    EXPECT_EQ(segment.load_address(), 0x00010010u);
    EXPECT_EQ(read_all(segment, 16), std::vector<std::uint8_t>({7}));
}

#ifndef _WIN32
// objcopy's flat image of the fixture's ELF file, written into `dir`.
std::vector<std::uint8_t> objcopy_image(const TempDir& dir) {
    const std::string out = dir / "objcopy.out";
    const test::RunResult run = test::run_program(
        "/usr/bin/arm-none-eabi-objcopy", {"--gap-fill", "0xff", "-O", "binary", FIRMWARE + "app.elf", out});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::uint8_t> bytes = test::read_bytes(out);
    // Leaves the directory as it was found, so the tool's output does not stay beside the package
    // under test.
    std::filesystem::remove(out);
    return bytes;
}
#endif

ImageTexts slot_texts(const std::string& address, const std::string& image) {
    ImageTexts t;
    t.start_address = address;
    t.version = "0x00000100";
    t.bin = image;
    return t;
}

// Linked for another slot: each command that writes a record refuses it
// before anything is written, naming both addresses.
TEST(ImageFormatsSlot, WrongSlotIsRefusedBeforeAnythingIsWritten) {
    const std::string elf_file = FIRMWARE + "app.elf";
    const ImageTexts wrong = slot_texts("0x00010000", elf_file);
    struct Case {
        const char* command;
        std::function<void(const TempDir&, std::ostream&)> run;
    };
    const Case cases[] = {
        {"pack ota",
         [&](const TempDir& dir, std::ostream& out) {
             PackTexts t;
             t.app1 = wrong;
             write_ota_package(dir / "pkg", t, out, Warnings::none());
         }},
        {"pack otawithsigning",
         [&](const TempDir& dir, std::ostream& out) {
             PackTexts t;
             t.app1 = wrong;
             write_signed_ota_package(dir / "pkg",
                                      std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem", t,
                                      out, Warnings::none());
         }},
        {"bootsetting generate",
         [&](const TempDir& dir, std::ostream& out) {
             BootsettingTexts t;
             t.bank1.image = wrong;
             t.bank1.activation = "yes";
             write_bootsetting_file(dir / "BootSetting.bin", t, out, Warnings::none());
         }},
    };
    for (const Case& c : cases) {
        // A directory and an output stream for each command, so what one of them leaves behind
        // cannot pass or fail the next.
        TempDir dir;
        std::ostringstream out;
        try {
            c.run(dir, out);
            ADD_FAILURE() << c.command << " took it";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), elf_file + " is linked for 0x08010000, not 0x00010000") << c.command;
        }
        // Looks for files of any name, so a temporary or half-written one counts as a failure too.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.command;
        // Other output is allowed before the refusal, but not a mention of this entry.
        EXPECT_EQ(out.str().find("dfu_setting.dat"), std::string::npos) << c.command;
    }
}

// A package holds the flat image under the file's name with .bin, as an
// independent reader extracts it; two images on one name are refused.
TEST(ImageFormatsSlot, PackageHoldsTheFlatImageAsABin) {
    TempDir dir;
    PackTexts t;
    t.app1 = slot_texts("0x08010000", FIRMWARE + "app.elf");
    t.app2 = slot_texts("0x08010000", FIRMWARE + "app.srec");
    std::ostringstream out;
    // Both would be app.bin.
    try {
        write_ota_package(dir / "pkg", t, out, Warnings::none());
        ADD_FAILURE() << "two images on one entry";
    } catch (const Error& e) {
        EXPECT_EQ(e.what(),
                  "Images " + FIRMWARE + "app.elf and " + FIRMWARE +
                      "app.srec would both be stored as app.bin in the package; give them different "
                      "file names");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // An empty ImageTexts takes the second image out again, which resolves the name clash and lets
    // the same texts be packed.
    t.app2 = ImageTexts{};
    write_ota_package(dir / "pkg", t, out, Warnings::none());
#ifndef _WIN32  // libarchive is an oracle of the Linux build
    const test::Extraction read = test::libarchive_read_file(dir / "pkg.zip");
    ASSERT_EQ(read.error, "");
    // Asserted, since the checks below index the second entry and would read past the end of a
    // shorter list.
    ASSERT_EQ(read.entries.size(), 3u);
    EXPECT_EQ(read.entries[1].name, "app.bin");
    const std::vector<std::uint8_t> expected = objcopy_image(dir);
    // The entry must equal objcopy's flat image, which shows that the ELF file itself was not
    // stored under the .bin name. The expected bytes are turned into a string because that is the
    // type the extracted data is compared as.
    EXPECT_EQ(read.entries[1].data, std::string(expected.begin(), expected.end()));
#endif
}

}  // namespace
}  // namespace vorlax
