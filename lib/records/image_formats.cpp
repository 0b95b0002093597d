/*
 * Turns a build's ELF, Intel HEX or S-record file into one flat image that can be read at any
 * offset. Sniffing the first bytes picks the format, and read_flat_image passes the file to that
 * format's reader. Each reader checks its input and produces address runs, which lay_flat sorts,
 * bounds and joins into a FlatImage. The text readers share LineReader and RunGatherer and keep
 * decoded bytes, while ELF runs keep file offsets only. FlatImage::read therefore needs the same
 * file again, and relies on the order and the non-overlap that lay_flat established.
 */
#include "records/image_formats.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>

#include "base/error.h"
#include "base/hex_text.h"

namespace vorlax {

namespace {

// One past the last 32-bit address. Ends of runs are compared with it by `>`, so a run whose last
// byte is at 0xFFFFFFFF is still accepted; that needs 64-bit sums.
constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the digit: whatever is neither a decimal digit nor a lower-case one
// is computed as if it were upper case. decode_record runs all_hex first for this reason.
std::uint8_t hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
}

// The first line of `head` (without its line end), or nothing when the head
// holds no line end and is not the whole file.
std::string_view first_line(std::span<const std::uint8_t> head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const std::size_t end = text.find_first_of("\r\n");
    // Without a line end, `end` is npos and the whole head comes back; sniff_image_format
    // recognises that case by comparing the lengths.
    return text.substr(0, end);
}

// True for an empty text as well, so decode_record tests for emptiness separately.
bool all_hex(std::string_view digits) {
    return std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

// Both ends are inclusive: 16 bytes at 0x100 give 0x100 and 0x10F. The size must not be 0, which
// holds because empty segments and empty records never become runs.
std::string range_text(std::uint64_t address, std::uint64_t size) {
    return hex_word(address) + ".." + hex_word(address + size - 1);
}

// Sorts the runs, refuses overlaps, addresses past 32 bits and fill beyond the
// bound, and lays them flat. `what` is what the runs are ("segments", "records").
FlatImage lay_flat(ImageFormat format, std::vector<LoadedRun> runs, const std::string& path,
                   std::string_view nothing_loaded) {
    if (runs.empty()) {
        throw Error(path + " " + std::string(nothing_loaded) +
                    ", so its image would be 0 bytes long; give the build's image file");
    }
    // A stable sort keeps runs of equal address in file order, so an overlap message names the
    // earlier one first.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const LoadedRun& a, const LoadedRun& b) { return a.address < b.address; });
    // Comparing neighbours is enough: once each run starts at or after the end of the one before
    // it, no two runs further apart can overlap either.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        const LoadedRun& a = runs[i];
        const LoadedRun& b = runs[i + 1];
        const std::uint64_t a_end = a.address + a.size;
        if (b.address < a_end) {
            throw Error(path + ": " + a.origin + " and " + b.origin + " overlap at " + hex_word(b.address) +
                        "; an image loads each address once");
        }
        // The subtraction cannot wrap, since the overlap check above has shown that b starts at or
        // after a_end. A gap of exactly MAX_IMAGE_FILL passes.
        if (const std::uint64_t fill = b.address - a_end; fill > MAX_IMAGE_FILL) {
            throw Error(path + ": " + std::to_string(fill) + " bytes of fill between " + a.origin + " and " +
                        b.origin +
                        ", more than the 1 MiB one image may hold; an image of one memory "
                        "is wanted (data meant for RAM must load in flash)");
        }
    }
    FlatImage flat;
    flat.format = format;
    flat.address = static_cast<std::uint32_t>(runs.front().address);
    // From the first run's start to the last run's end, gaps included: 0x100 bytes at 0x08000000
    // and 0x80 bytes at 0x08000200 make 0x280 bytes, 0x100 of them fill.
    flat.size = runs.back().address + runs.back().size - runs.front().address;
    if (flat.size >= 0xFFFFFFFFu) {
        throw Error(path + " makes an image of " + std::to_string(flat.size) +
                    " bytes: an image must be shorter than 4294967295 bytes, since its size word is 32 bits "
                    "and 0xFFFFFFFF is the erased value that marks no image");
    }
    flat.runs = std::move(runs);
    return flat;
}

// ---- ELF ----

std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit. Going byte by byte also makes the result
    // independent of the host's byte order and of the pointer's alignment.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The ELF header's fields this reader needs (ELF32, little-endian).
constexpr std::size_t EHDR_SIZE = 52, PHDR_SIZE = 32;
// Byte offsets into the ELF header; the P_ offsets below count from the start of one program
// header.
constexpr std::size_t E_PHOFF = 28, E_PHENTSIZE = 42, E_PHNUM = 44;
// The physical address is used, not the virtual one at offset 8: initialised data that runs in RAM
// is stored in flash at its physical address, and the image must hold it there.
constexpr std::size_t P_TYPE = 0, P_OFFSET = 4, P_PADDR = 12, P_FILESZ = 16;
constexpr std::uint32_t PT_LOAD = 1;

// Callers have already checked the range against the size taken at opening, so a short read here
// means that the file shrank since then.
void read_exactly(const FileBytes& file, std::span<std::uint8_t> into, std::uint64_t offset,
                  const std::string& path) {
    if (file.read_at(into, offset) != into.size())
        throw Error(path + ": the file changed while it was read (it became shorter)");
}

// Builds one run for each PT_LOAD segment that has file bytes. Only headers are read here; the
// segment contents stay in the file until FlatImage::read asks for them.
FlatImage read_elf(const FileBytes& file, const std::string& path) {
    // `end` is one past the last byte needed, so it can be compared directly with the file's size.
    // The error is returned rather than thrown, which leaves the `throw` visible at each place of
    // use.
    const auto cut_short = [&](const std::string& what, std::uint64_t end) {
        return Error(path + " is an ELF file cut short: " + what + " reaches byte " + std::to_string(end) +
                     " of a " + std::to_string(file.size) + "-byte file");
    };
    std::array<std::uint8_t, EHDR_SIZE> header{};
    const std::size_t got =
        file.read_at(std::span(header).first(std::min<std::uint64_t>(file.size, EHDR_SIZE)), 0);
    // Class (byte 4) and byte order (byte 5) are judged before the header's length, so a short
    // file for the wrong target is refused for its target. The tests on `got` keep the zeroes of
    // an unfilled header from being reported as an unknown class or byte order.
    if (got >= 5 && header[4] == 2)
        throw Error(
            path +
            " is an ELF file for a 64-bit target; an image is read from a 32-bit little-endian ELF file");
    if (got >= 5 && header[4] != 1)
        throw Error(path + " is an ELF file of unknown class " + std::to_string(header[4]) +
                    "; an image is read from a 32-bit little-endian ELF file");
    if (got >= 6 && header[5] == 2)
        throw Error(
            path +
            " is an ELF file for a big-endian target; an image is read from a 32-bit little-endian ELF file");
    if (got >= 6 && header[5] != 1)
        throw Error(path + " is an ELF file of unknown byte order " + std::to_string(header[5]) +
                    "; an image is read from a 32-bit little-endian ELF file");
    if (got < EHDR_SIZE) throw cut_short("its header", EHDR_SIZE);

    const std::uint64_t phoff = le32(&header[E_PHOFF]);
    const std::uint64_t phentsize = le16(&header[E_PHENTSIZE]);
    const std::uint64_t phnum = le16(&header[E_PHNUM]);
    // Entries larger than 32 bytes are accepted: the loop steps by phentsize and reads just the
    // first 32 bytes of each. With no entries the size does not matter, and lay_flat then refuses
    // the empty list of runs.
    if (phnum != 0 && phentsize < PHDR_SIZE) {
        throw Error(path + ": its program headers are " + std::to_string(phentsize) +
                    " bytes each, less than the 32 of an ELF32 program header");
    }
    // Computed in 64 bits from 32-bit and 16-bit fields, so it cannot overflow. Two 32-byte
    // entries at offset 52 end at 116, which a 116-byte file just satisfies.
    if (const std::uint64_t end = phoff + phnum * phentsize; end > file.size)
        throw cut_short("its program header table", end);

    std::vector<LoadedRun> runs;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        std::array<std::uint8_t, PHDR_SIZE> ph{};
        read_exactly(file, ph, phoff + i * phentsize, path);
        const std::uint64_t filesz = le32(&ph[P_FILESZ]);
        // The size in the file counts, not the size in memory, so zero-initialised data adds
        // nothing to the image. Skipping empty segments also keeps every run at least one byte
        // long, as range_text needs.
        if (le32(&ph[P_TYPE]) != PT_LOAD || filesz == 0) continue;
        LoadedRun run;
        run.address = le32(&ph[P_PADDR]);
        run.size = filesz;
        run.file_offset = le32(&ph[P_OFFSET]);
        run.origin = "segment " + std::to_string(i) + " (" + range_text(run.address, run.size) + ")";
        if (run.address + run.size > ADDRESS_SPACE) {
            throw Error(path + ": segment " + std::to_string(i) + " loads " + std::to_string(filesz) +
                        " bytes at " + hex_word(run.address) + ", past the end of the 32-bit address space");
        }
        // Checked now so that a truncated file is refused before any of its image is used, not
        // halfway through reading it.
        if (const std::uint64_t end = run.file_offset + run.size; end > file.size)
            throw cut_short("segment " + std::to_string(i), end);
        runs.push_back(std::move(run));
    }
    return lay_flat(ImageFormat::Elf, std::move(runs), path,
                    "loads no bytes (no PT_LOAD segment holds file bytes)");
}

// ---- The text formats ----

// The file's lines, read in bounded pieces; a line's end (LF or CR LF) is not
// part of it. A line longer than any record is refused rather than held.
class LineReader {
public:
    // Wide enough for both text formats: the longest Intel HEX line is 1 + 2 * (5 + 255) = 521
    // characters and the longest S-record 2 + 2 * (1 + 255) = 514. The bound keeps a file without
    // line ends from being gathered into memory whole.
    static constexpr std::size_t LONGEST_LINE = 1024;

    LineReader(const FileBytes& file, const std::string& path) : file_(file), path_(path) {}

    // Puts the next line into `line`, replacing what it held, and returns false at the end of the
    // file. An empty line still returns true, so callers must not take an empty text for the end.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // Position and buffer size both start at 0, so the first call fills the buffer by the
            // same path as later refills.
            if (pos_ == buffer_.size()) {
                if (offset_ >= file_.size) break;
                buffer_.resize(PIECE);
                const std::size_t n = file_.read_at(buffer_, offset_);
                buffer_.resize(n);
                pos_ = 0;
                offset_ += n;
                // Nothing came although the size promised more, so the file shrank. It is treated
                // as the end of the file; if no end record was seen yet, the format's reader then
                // refuses the file as truncated.
                if (n == 0) break;
            }
            const char c = static_cast<char>(buffer_[pos_++]);
            if (c == '\n') {
                ++number_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line += c;
            if (line.size() > LONGEST_LINE) {
                // number_ counts finished lines, so the line still being gathered is the next one.
                throw Error(path_ + " line " + std::to_string(number_ + 1) + ": longer than " +
                            std::to_string(LONGEST_LINE) + " characters, which no record is");
            }
        }
        if (line.empty()) return false;
        ++number_;  // the last line, without a line end
        if (line.back() == '\r') line.pop_back();
        return true;
    }

    // The number, from 1, of the line that next() gave last. After next() has returned false it is
    // the number of lines in the file, which the truncation messages use.
    std::uint64_t number() const { return number_; }

private:
    static constexpr std::size_t PIECE = std::size_t{64} * 1024;
    // Both are references, so the file and the path must outlive the reader.
    const FileBytes& file_;
    const std::string& path_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t number_ = 0;
};

// Gathers the data records into runs: a record that continues the last run
// joins it, so a file of many short records is held as a few runs.
class RunGatherer {
public:
    void add(std::uint64_t address, std::span<const std::uint8_t> data, std::uint64_t line) {
        // A run without bytes would break range_text, and FlatImage::read would take its empty
        // `bytes` for an ELF run.
        if (data.empty()) return;
        if (!runs_.empty() && runs_.back().address + runs_.back().size == address) {
            LoadedRun& run = runs_.back();
            run.bytes.insert(run.bytes.end(), data.begin(), data.end());
            run.size += data.size();
            last_line_ = line;
            return;
        }
        // The finished run must be named before the new one is added, while first_line_ and
        // last_line_ still describe it.
        name_last();
        LoadedRun run;
        run.address = address;
        run.size = data.size();
        run.bytes.assign(data.begin(), data.end());
        runs_.push_back(std::move(run));
        first_line_ = last_line_ = line;
    }

    // Names the final run, which no later add() has closed, then gives the runs away; call it
    // once, after the last record.
    std::vector<LoadedRun> take() {
        name_last();
        return std::move(runs_);
    }

private:
    // A run's name holds its last line and its end address, so it can be made only when the run
    // has stopped growing.
    void name_last() {
        if (runs_.empty()) return;
        runs_.back().origin = first_line_ == last_line_ ? "line " + std::to_string(first_line_)
                                                        : "lines " + std::to_string(first_line_) + " to " +
                                                              std::to_string(last_line_);
        runs_.back().origin += " (" + range_text(runs_.back().address, runs_.back().size) + ")";
    }

    std::vector<LoadedRun> runs_;
    std::uint64_t first_line_ = 0, last_line_ = 0;
};

// A record's line after its first character (':' or 'S' and its type),
// decoded; refused when it is no record of `format`.
std::vector<std::uint8_t> decode_record(std::string_view digits, const std::string& where,
                                        std::string_view format) {
    if (digits.empty() || digits.size() % 2 != 0 || !all_hex(digits))
        throw Error(where + ": not " + std::string(format) + " record (hex digits in pairs)");
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    // The high digit comes first: "1A" gives 1 << 4 | 10 = 0x1A.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 |
                                             hex_digit_value(digits[2 * i + 1]));
    return bytes;
}

// Summed as unsigned and cut to the low eight bits, the modulo-256 sum that both text formats
// build their checksums on.
std::uint8_t byte_sum(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

[[noreturn]] void checksum_error(const std::string& where, std::uint8_t stored, std::uint8_t computed) {
    throw Error(where + ": record checksum error (the record holds " + hex_word(stored, 2) +
                ", its bytes give " + hex_word(computed, 2) + ")");
}

// Only empty lines may follow a file's end record.
void expect_nothing_after(LineReader& lines, std::string& line, const std::string& path,
                          std::string_view end_record) {
    // A second end record is refused here too, so two files joined together are not silently read
    // as the first one alone.
    while (lines.next(line)) {
        if (!line.empty()) {
            throw Error(path + " line " + std::to_string(lines.number()) + ": a record after the " +
                        std::string(end_record) + " record");
        }
    }
}

// The bytes of one Intel HEX line, its count and checksum checked.
std::vector<std::uint8_t> intel_hex_record(const std::string& line, const std::string& where) {
    if (line.empty() || line[0] != ':') throw Error(where + ": not an Intel HEX record");
    std::vector<std::uint8_t> r = decode_record(std::string_view(line).substr(1), where, "an Intel HEX");
    // Five bytes surround the data: count, two of address, type and checksum. The size test comes
    // first so that r[0] is not read from too short a record, and the match lets the caller index
    // the payload by its count.
    if (r.size() < 5 || r.size() != 5u + r[0]) {
        throw Error(where + ": the record holds " + std::to_string(r.size() < 5 ? 0 : r.size() - 5) +
                    " data bytes where its count says " + std::to_string(r.empty() ? 0 : r[0]));
    }
    // The checksum makes the sum of the whole record 0 modulo 256. In 00 00 00 01 FF the bytes add
    // up to 0x100, so it passes; with FE stored instead, the sum is 0xFF and the expected byte is
    // FE - FF = FF modulo 256.
    if (const std::uint8_t sum = byte_sum(r); sum != 0)
        checksum_error(where, r.back(), static_cast<std::uint8_t>(r.back() - sum));
    return r;
}

FlatImage read_intel_hex(const FileBytes& file, const std::string& path) {
    LineReader lines(file, path);
    RunGatherer data;
    std::string line;
    // Added to the offset of each data record until another address record replaces it; a file
    // without address records loads from 0.
    std::uint64_t base = 0;
    bool ended = false;
    while (lines.next(line)) {
        const std::string where = path + " line " + std::to_string(lines.number());
        const std::vector<std::uint8_t> r = intel_hex_record(line, where);
        const std::uint8_t count = r[0];
        const auto offset = static_cast<std::uint32_t>(r[1] << 8 | r[2]);
        // The data follows the count, the two address bytes and the type; the checksum after it is
        // left out.
        const std::span<const std::uint8_t> payload(r.data() + 4, count);
        const auto expect_count = [&](std::uint8_t wanted, const char* what) {
            if (count != wanted) {
                throw Error(where + ": " + what + " record holds " + std::to_string(count) + " bytes, not " +
                            std::to_string(wanted));
            }
        };
        switch (r[3]) {
            // Exactly reaching the limit is allowed: 16 bytes at offset 0xFFF0 end at 0x10000 and
            // pass, 17 do not.
            case 0x00:
                // The offset is 16 bits: data that would run past it has no one reading.
                if (offset + count > 0x10000u) {
                    throw Error(where + ": its " + std::to_string(count) + " bytes at offset " +
                                hex_word(offset, 4) + " run past the 64 KiB an address record reaches");
                }
                // Within its 64 KiB, so never past 32 bits.
                data.add(base + offset, payload, lines.number());
                break;
            case 0x01:
                expect_count(0, "an end-of-file");
                ended = true;
                break;
            case 0x02:
                // The count must be checked before payload[0] and payload[1] are read, as the
                // record may hold fewer bytes.
                expect_count(2, "an extended segment address");
                // The value is a segment in units of 16 bytes: 0x1000 gives the base 0x10000.
                base = static_cast<std::uint64_t>(payload[0] << 8 | payload[1]) << 4;
                break;
            case 0x04:
                expect_count(2, "an extended linear address");
                // The value is the upper half of the address: 0x0800 gives the base 0x08000000.
                base = static_cast<std::uint64_t>(payload[0] << 8 | payload[1]) << 16;
                break;
            // Start addresses say where execution begins, not what is loaded, so only their length
            // is checked.
            case 0x03:
                expect_count(4, "a start segment address");
                break;
            case 0x05:
                expect_count(4, "a start linear address");
                break;
            default:
                throw Error(where + ": record type " + hex_word(r[3], 2) +
                            " is none of Intel HEX's (0x00 to 0x05)");
        }
        // A `break` inside the switch leaves just the switch, so the flag carries the end out to
        // the loop.
        if (ended) break;
    }
    if (!ended) {
        throw Error(path + " ends at line " + std::to_string(lines.number()) +
                    " without its end-of-file record (type 01): the file is truncated");
    }
    expect_nothing_after(lines, line, path, "end-of-file");
    return lay_flat(ImageFormat::IntelHex, data.take(), path, "holds no data records");
}

// The address bytes of each S-record type: 2, 3 or 4; S4 is reserved.
constexpr std::array<std::size_t, 10> SRECORD_ADDRESS_BYTES = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// The type and bytes of one S-record line, its count and checksum checked.
std::vector<std::uint8_t> srecord(const std::string& line, const std::string& where, int& type) {
    if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9')
        throw Error(where + ": not an S-record");
    type = line[1] - '0';
    std::vector<std::uint8_t> r = decode_record(std::string_view(line).substr(2), where, "an S-record");
    // This must come before the table lookup, whose entry for S4 is a 0 that stands for no valid
    // length.
    if (type == 4) throw Error(where + ": S4 is a reserved record type");
    const std::size_t address_bytes = SRECORD_ADDRESS_BYTES[static_cast<std::size_t>(type)];
    // The count covers address, data and checksum but not itself. Requiring the address and the
    // checksum to be there keeps the caller's `r.size() - 2 - address_bytes` from wrapping below
    // zero.
    if (r.empty() || r.size() != 1u + r[0] || r[0] < address_bytes + 1) {
        throw Error(where + ": the record holds " + std::to_string(r.empty() ? 0 : r.size() - 1) +
                    " bytes where its count says " + std::to_string(r.empty() ? 0 : r[0]) +
                    " (with at least " + std::to_string(address_bytes + 1) + ")");
    }
    // The checksum is the ones' complement of the sum of the bytes before it: in S9030000FC they
    // add up to 03, and its complement is FC.
    if (const std::uint8_t sum = byte_sum(std::span(r).first(r.size() - 1));
        static_cast<std::uint8_t>(~sum) != r.back())
        checksum_error(where, r.back(), static_cast<std::uint8_t>(~sum));
    return r;
}

FlatImage read_srecord(const FileBytes& file, const std::string& path) {
    LineReader lines(file, path);
    RunGatherer data;
    std::string line;
    std::uint64_t data_records = 0;
    bool ended = false;
    while (lines.next(line)) {
        const std::string where = path + " line " + std::to_string(lines.number());
        int type = 0;
        const std::vector<std::uint8_t> r = srecord(line, where, type);
        const std::size_t address_bytes = SRECORD_ADDRESS_BYTES[static_cast<std::size_t>(type)];
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < address_bytes; ++i)
            address = address << 8 | r[1 + i];
        // Leaves out the count and the address in front and the checksum behind; it is empty for a
        // record that holds only an address.
        const std::span<const std::uint8_t> payload(r.data() + 1 + address_bytes,
                                                    r.size() - 2 - address_bytes);
        switch (type) {
            case 1:
            case 2:
            case 3:
                if (address + payload.size() > ADDRESS_SPACE) {
                    throw Error(where + ": data at " + hex_word(address) +
                                " runs past the end of the 32-bit address space");
                }
                data.add(address, payload, lines.number());
                ++data_records;
                break;
            case 5:
            case 6:
                // In S5 and S6 the address field holds a count of records. It is compared with the
                // S1, S2 and S3 records read so far, including those without data, which the
                // gatherer drops.
                if (address != data_records) {
                    throw Error(where + ": the count record says " + std::to_string(address) +
                                " data records, the file holds " + std::to_string(data_records) +
                                " before it");
                }
                break;
            // The start address in these records is not kept, and any of the three ends the file,
            // whichever data record type came before.
            case 7:
            case 8:
            case 9:
                ended = true;
                break;
            default:  // S0, the header
                break;
        }
        if (ended) break;
    }
    if (!ended) {
        throw Error(path + " ends at line " + std::to_string(lines.number()) +
                    " without its termination record (S7, S8 or S9): the file is truncated");
    }
    expect_nothing_after(lines, line, path, "termination");
    return lay_flat(ImageFormat::SRecord, data.take(), path, "holds no data records");
}

}  // namespace

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Elf:
            return "ELF";
        case ImageFormat::IntelHex:
            return "Intel HEX";
        case ImageFormat::SRecord:
            return "S-record";
        case ImageFormat::Bin:
            break;
    }
    return "binary";
}

// Looks at form only and checks no checksum, so a damaged record still goes to the reader that can
// refuse it by line.
ImageFormat sniff_image_format(std::span<const std::uint8_t> head) {
    if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return ImageFormat::Elf;
    const std::string_view line = first_line(head);
    // A full head without a line end is longer than any record. A shorter head is the whole file,
    // so a single record without a line end may still be recognised below.
    if (line.size() == head.size() && head.size() == SNIFF_SIZE) return ImageFormat::Bin;  // no line end seen
    // The shortest record is ':' and five bytes, as in ":00000001FF", 11 characters; pairs of
    // digits after the colon make the length odd.
    if (line.size() >= 11 && line[0] == ':' && line.size() % 2 == 1 && all_hex(line.substr(1)))
        return ImageFormat::IntelHex;
    // The shortest record has a count, two address bytes and a checksum, as in "S9030000FC", 10
    // characters. S4 passes here, and the reader then refuses it with its own message.
    if (line.size() >= 10 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9' && line.size() % 2 == 0 &&
        all_hex(line.substr(2)))
        return ImageFormat::SRecord;
    return ImageFormat::Bin;
}

FlatImage read_flat_image(ImageFormat format, const FileBytes& file, const std::string& path) {
    switch (format) {
        case ImageFormat::Elf:
            return read_elf(file, path);
        case ImageFormat::IntelHex:
            return read_intel_hex(file, path);
        case ImageFormat::SRecord:
            return read_srecord(file, path);
        case ImageFormat::Bin:
            break;
    }
    throw Error(path + ": a binary image has no load addresses to read");
}

std::size_t FlatImage::read(std::span<std::uint8_t> block, std::uint64_t offset, const FileBytes& file,
                            const std::string& path) const {
    // Reading at or past the end gives 0 bytes, and the subtraction below cannot wrap.
    if (offset >= size) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    std::uint64_t at = address + offset;  // the address of block[done]
    const std::uint64_t end = at + n;
    // The first run that ends past `at`.
    auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                [](std::uint64_t a, const LoadedRun& r) { return a < r.address + r.size; });
    std::size_t done = 0;
    // Each pass either fills a gap with 0xFF or copies from one run. With 16-byte runs at 0x100
    // and 0x120, reading 32 bytes from offset 8 covers 0x108 to 0x127: 8 bytes of the first run,
    // 16 of fill, then 8 of the second.
    while (at < end) {
        if (run == runs.end() || at < run->address) {
            const std::uint64_t fill_end = run == runs.end() ? end : std::min(end, run->address);
            std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(done), fill_end - at, std::uint8_t{0xFF});
            done += static_cast<std::size_t>(fill_end - at);
            at = fill_end;
            continue;
        }
        const std::uint64_t within = at - run->address;
        const std::size_t take = static_cast<std::size_t>(std::min(end, run->address + run->size) - at);
        const std::span<std::uint8_t> into = block.subspan(done, take);
        // Empty `bytes` marks an ELF run, whose content is still in the file; runs from the text
        // formats always hold theirs.
        if (run->bytes.empty())
            read_exactly(file, into, run->file_offset + within, path);
        else
            std::copy_n(run->bytes.begin() + static_cast<std::ptrdiff_t>(within), take, into.begin());
        done += take;
        at += take;
        // Right even when the block ended inside this run, because `at` has then reached `end` and
        // the loop stops.
        ++run;
    }
    return n;
}

}  // namespace vorlax
