// The strict reading of an archive's own bytes. Packages that real writers
// make pass, and then libarchive (from a file and as a stream) extracts
// exactly the entries the layout lists; each hostile archive, written byte by
// byte, ends in its one finding; and for the main families the real readers
// are shown reading the hostile archive in more than one way.
#include "package/zip_layout.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "base/error.h"
#include "os/file_io.h"
#include "package/package_reader.h"
#ifndef _WIN32
#include "support/archive_oracle.h"
#endif
#include "support/test_support.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

using namespace std::string_literals;

using test::CentralRecord;
using test::EndRecord;
using test::extra_field;
#ifndef _WIN32
using test::ExtractedEntry;
#endif
using test::LocalRecord;
using test::put16;
using test::put32;
using test::put64;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::WrittenEntry;
using test::ZipBytes;
using test::ZipEntryPlan;

// Views the string's bytes without copying them, so the string has to outlive the span and must
// not change while the span is in use.
std::span<const std::uint8_t> view_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Reads the layout straight from memory, with no file involved and without the optional limit on
// entry sizes, which is enough for the cases that judge an archive by its bytes alone.
ZipLayoutResult layout_of(const std::string& bytes) {
    const MemoryRandomAccess memory(view_of(bytes));
    return read_zip_layout(memory);
}

// Turns both outcomes into one string, so that a table case compares a single value: the finding's
// text, or the word passes when there is none. The reader tests near the end use the same word to
// insist that their archives are refused.
std::string finding_of(const std::string& bytes) {
    const auto result = layout_of(bytes);
    return result.finding ? result.finding->text() : "passes";
}

// A plan with a name and content and otherwise the defaults, which include deflating. Some
// functions below have a local variable of the same name that hides this one from its declaration
// on, so they have to build their plans before it.
ZipEntryPlan file(std::string name, std::string content) {
    ZipEntryPlan plan;
    plan.name = std::move(name);
    plan.content = std::move(content);
    return plan;
}

// The content lies in the archive as it is, which the cases need that plant record signatures or
// descriptors inside an entry's data.
ZipEntryPlan stored(std::string name, std::string content) {
    ZipEntryPlan plan = file(std::move(name), std::move(content));
    plan.deflate = false;
    return plan;
}

std::string sample(std::size_t size, std::uint32_t seed) {
    const std::vector<std::uint8_t> data = test::pseudo_random_bytes(size, seed);
    return {data.begin(), data.end()};
}

// Both are 616 bytes long, a label of 16 bytes and 600 bytes from different seeds. As sizes cannot
// tell the two releases apart, a test that asks which one a reader took has to compare the bytes.
const std::string RELEASE_1 = "release 1 image " + sample(600, 1);
const std::string RELEASE_2 = "release 2 image " + sample(600, 2);

#ifndef _WIN32  // libarchive, the oracle, is the build machine's
// The oracle for an archive that passes: libarchive, from the file through
// the central directory and from a pipe through the local headers, extracts
// without a complaint exactly the entries the layout lists, with the bytes our
// own reading of their data gives.
std::vector<ExtractedEntry> expect_one_reading(const std::string& path) {
    // The layout is read through this open descriptor, so opened has to live as long as the reader
    // built on it in the next line.
    const OpenedFile opened = open_regular_file(path);
    const FdRandomAccess file(opened.fd.get(), opened.size, path);
    const auto result = read_zip_layout(file);
    // The text behind << is evaluated only when the expectation fails, and then a finding exists,
    // so the dereference holds. The same pattern is used further down.
    EXPECT_FALSE(result.finding) << path << ": " << result.finding->text();
    // A refused archive gives no entries, and the callers' checks of the entry count then fail as
    // well.
    if (!result.layout) return {};
    // This reading is the yardstick: both of libarchive's are compared with it entry by entry, so
    // a pass means that three readings agree.
    const auto ours = test::layout_contents(file, *result.layout);
    EXPECT_EQ(ours.error, "") << path;
    const auto seekable = test::libarchive_read_file(path);
    EXPECT_EQ(seekable.error, "") << path;
    EXPECT_EQ(seekable.entries, ours.entries) << path << ": libarchive from the file";
    const auto bytes = test::read_bytes(path);
    const auto streamed = test::libarchive_read_stream(bytes);
    EXPECT_EQ(streamed.error, "") << path;
    EXPECT_EQ(streamed.entries, ours.entries) << path << ": libarchive as a stream";
    return ours.entries;
}

// Packages that Vorlax, Info-ZIP zip and Python write from images with ASCII
// names, in every way they write them, pass and read the same everywhere.
TEST(ZipLayoutWriters, EveryWritersPackagesPassAndEveryReaderExtractsTheSameEntries) {
    TempDir dir;
    const std::string& d = dir.path();
    // Three shapes of content: random bytes that hardly shrink, repetitive text that shrinks well,
    // and nothing at all.
    const std::map<std::string, std::string> images = {
        {"app1.bin", sample(70000, 3)},
        {"app2.txt",
         [] {
             std::string text;
             for (int i = 0; i < 9000; ++i)
                 text += "line " + std::to_string(i % 113) + "\n";
             return text;
         }()},
        {"empty.bin", ""},
    };
    for (const auto& [name, content] : images)
        test::write_text(dir / name, content);
    // zip and Python store each file's mode: those that plain files have.
    const std::map<std::string, unsigned> modes = {
        {"app1.bin", 0755}, {"app2.txt", 0664}, {"empty.bin", 0600}};
    // Set explicitly, because the mode of a new file depends on the umask, and the layout refuses
    // modes that others may write. None of 0755, 0664 and 0600 gives others that right.
    for (const auto& [name, mode] : modes)
        std::filesystem::permissions(dir / name, static_cast<std::filesystem::perms>(mode));
    // The key has to exist before the signed package is made at the end of this test.
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "own.pem"}, d).status, 0);

    const std::string files = "app1.bin app2.txt empty.bin";
    // Takes the archive's path, the method and the way to write: file, pipe or zip64. The Pipe
    // class offers no seeking, so zipfile cannot go back to fill in a local header and writes data
    // descriptors instead. The script stands between single quotes in the shell commands below, so
    // it must not hold one itself.
    const std::string python_write = R"(
import io, sys, zipfile
method = zipfile.ZIP_DEFLATED if sys.argv[2] == "deflated" else zipfile.ZIP_STORED
class Pipe(io.RawIOBase):
    def __init__(self): self.data = bytearray()
    def writable(self): return True
    def write(self, b): self.data += b; return len(b)
out = Pipe() if sys.argv[3] == "pipe" else open(sys.argv[1], "wb")
with zipfile.ZipFile(out, "w", method) as z:
    for name in ["app1.bin", "app2.txt", "empty.bin"]:
        if sys.argv[3] == "zip64":
            with open(name, "rb") as f, z.open(name, "w", force_zip64=True) as w: w.write(f.read())
        else:
            z.write(name)
if sys.argv[3] == "pipe": open(sys.argv[1], "wb").write(out.data)
)";
    // The pairs are an archive's name and the shell command that makes it. Sending zip's output
    // through cat denies it a file it can seek in. The commands run in the temporary folder, so
    // bare file names are enough.
    const std::vector<std::pair<std::string, std::string>> writers = {
        {"zip.zip", "zip -q zip.zip " + files},
        {"zip_dx.zip", "zip -q -D -X zip_dx.zip " + files},
        {"zip_9.zip", "zip -q -9 zip_9.zip " + files},
        {"zip_stored.zip", "zip -q -0 zip_stored.zip " + files},
        {"zip_fd.zip", "zip -q -fd zip_fd.zip " + files},
        {"zip_pipe.zip", "zip -q - " + files + " | cat > zip_pipe.zip"},
        {"zip_pipe_stored.zip", "zip -q -0 - " + files + " | cat > zip_pipe_stored.zip"},
        {"zip_pipe_dx.zip", "zip -q -D -X - " + files + " | cat > zip_pipe_dx.zip"},
        {"py_deflated.zip", "/usr/bin/python3 -c '" + python_write + "' py_deflated.zip deflated file"},
        {"py_stored.zip", "/usr/bin/python3 -c '" + python_write + "' py_stored.zip stored file"},
        {"py_pipe_deflated.zip",
         "/usr/bin/python3 -c '" + python_write + "' py_pipe_deflated.zip deflated pipe"},
        {"py_pipe_stored.zip", "/usr/bin/python3 -c '" + python_write + "' py_pipe_stored.zip stored pipe"},
        {"py_zip64.zip", "/usr/bin/python3 -c '" + python_write + "' py_zip64.zip deflated zip64"},
    };
    for (const auto& [archive, command] : writers) {
        const auto made = run_program("sh", {"-c", command}, d);
        ASSERT_EQ(made.status, 0) << command << ": " << made.err;
        const auto entries = expect_one_reading(dir / archive);
        // The count matters for the loop behind it: the layout refuses a second entry of the same
        // name, so three entries that are all found in the map mean that no image is missing. A
        // name outside the map makes at() throw, which fails the test too.
        ASSERT_EQ(entries.size(), images.size()) << archive;
        for (const auto& e : entries)
            EXPECT_EQ(e.data, images.at(e.name)) << archive << " " << e.name;
    }

    const std::vector<std::string> slots = {
        "--app1_start_address", "0x00010000", "--app1_version", "0x00000100", "--app1_bin", "app1.bin",
        "--app2_start_address", "0x00040000", "--app2_version", "0x00000200", "--app2_bin", "app2.txt"};
    // The list is copied for each pass, because the slots are appended to it below. Its third word
    // is the package's name, from which the archive's name follows: vorlax gives vorlax.zip.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"pack", "ota", "vorlax"},
          {"pack", "otawithsigning", "vorlax_signed", "--private_key", "own.pem"}}) {
        const std::string archive = args[2] + ".zip";
        args.insert(args.end(), slots.begin(), slots.end());
        const auto made = run_vorlax(args, d);
        ASSERT_EQ(made.status, 0) << made.err;
        const auto entries = expect_one_reading(dir / archive);
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (const auto& e : entries)
            names.push_back(e.name);
        // The order is part of the check: dfu_setting.dat comes first, the images follow in slot
        // order, and config.txt is last. The next line relies on it when it takes entry 1 for
        // app1.bin.
        EXPECT_EQ(names, (std::vector<std::string>{"dfu_setting.dat", "app1.bin", "app2.txt", "config.txt"}));
        EXPECT_EQ(entries.at(1).data, images.at("app1.bin"));
    }
}

// Archives that the writer here lays out, in the forms the reader must take:
// each passes, reads the same in libarchive both ways, and its entries are
// placed exactly where the writer put them.
TEST(ZipLayoutWriters, EveryFormThatReadsOneWayPasses) {
    const std::string big = sample(200000, 7);
    // This helper and the ones after it take the plan by value and return the changed copy, so
    // they can be nested, as in descriptor(zip64(...), true).
    const auto descriptor = [](ZipEntryPlan plan, bool signature) {
        plan.descriptor = true;
        plan.descriptor_signature = signature;
        return plan;
    };
    const auto zip64 = [](ZipEntryPlan plan) {
        plan.zip64 = true;
        return plan;
    };
    const auto with = [](ZipEntryPlan plan, const std::function<void(ZipEntryPlan&)>& change) {
        change(plan);
        return plan;
    };
    // The content of a Unicode Path field: a version byte of 1, the CRC-32 of the header's name
    // field, then the name in UTF-8. Here both the CRC and the name belong to the entry's own
    // name, so the field says nothing new and has to pass.
    std::string unicode_path(1, '\1');
    put32(unicode_path, test::zip_crc32("caf\xc3\xa9.bin"));
    unicode_path += "caf\xc3\xa9.bin";
    // A flag byte and one 32-bit time, five bytes in all, used for the local and the central field
    // alike.
    std::string timestamp(1, '\3');
    put32(timestamp, 1700000000);
    // A local ZIP64 field that repeats both 32-bit sizes, as Python's force_zip64 writes it.
    const auto repeated_sizes = [](ZipEntryPlan plan) {
        std::string sizes;
        put64(sizes, plan.content.size());
        put64(sizes, plan.deflate ? test::deflate_raw(plan.content).size() : plan.content.size());
        plan.local_extra = extra_field(0x0001, sizes);
        return plan;
    };

    // The defaults let a case leave out the comment and the ZIP64 end record.
    struct Case {
        const char* what;
        std::vector<ZipEntryPlan> entries;
        std::string comment{};
        bool zip64_end = false;
    };
    // Some cases sit right beside a refused one in the table further down. The stored entry with a
    // bare descriptor signature passes because the 12 letters behind it do not match as CRC and
    // sizes. a~b has no digit after the tilde, COM10 is no device name while COM1 is, and the
    // dotless i stands here without an i.bin to collide with. The literal with that signature is
    // split because a B right after the hex escape would be read as part of it.
    const Case cases[] = {
        {"deflated and stored entries", {file("a.bin", big), stored("b.bin", RELEASE_1)}},
        {"empty entries, deflated and stored", {file("a.bin", ""), stored("b.bin", "")}},
        {"data descriptors with and without their signature",
         {descriptor(file("a.bin", big), true), descriptor(file("b.bin", RELEASE_1), false),
          descriptor(file("c.bin", ""), false)}},
        {"stored entry with a signed data descriptor", {descriptor(stored("a.bin", big), true)}},
        {"stored entry holding a descriptor signature that nothing follows",
         {descriptor(stored("a.bin",
                            "AAAA"
                            "PK\7\x08"
                            "BBBBBBBBBBBB"),
                     true)}},
        {"ZIP64 sizes, with and without a descriptor",
         {zip64(file("a.bin", big)), descriptor(zip64(file("b.bin", RELEASE_1)), true),
          descriptor(zip64(stored("c.bin", RELEASE_2)), true)}},
        {"ZIP64 end record and locator", {file("a.bin", RELEASE_1)}, "", true},
        {"local ZIP64 fields that repeat both sizes",
         {repeated_sizes(file("a.bin", big)), repeated_sizes(stored("b.bin", RELEASE_1))}},
        {"UTF-8 names with their flag",
         {with(file("\xc3\x84pfel.bin", RELEASE_1), [](auto& s) { s.flags = 0x0800; }),
          with(file("\xe7\x94\xbb\xe5\x83\x8f.bin", RELEASE_2), [](auto& s) { s.flags = 0x0800; }),
          with(file("ascii.bin", "x"), [](auto& s) { s.flags = 0x0800; })}},
        {"Unicode Path fields that name the name field",
         {with(file("caf\xc3\xa9.bin", RELEASE_1),
               [&](auto& s) {
                   // The name is not ASCII, so it needs the UTF-8 flag. The same field goes into
                   // both headers, and neither copy may raise a finding.
                   s.flags = 0x0800;
                   s.local_extra = s.central_extra = extra_field(0x7075, unicode_path);
               })}},
        {"timestamp and owner extra fields",
         {with(file("a.bin", RELEASE_1),
               [&](auto& s) {
                   // The s suffix keeps the zero bytes of the owner field, which a plain literal
                   // would lose from the first one on. That field is in the local header alone,
                   // which shows that the two headers need not have the same extra fields.
                   s.local_extra =
                       extra_field(0x5455, timestamp) + extra_field(0x7875, "\1\4\0\0\0\0\4\0\0\0\0"s);
                   s.central_extra = extra_field(0x5455, timestamp);
               })}},
        {"a comment without record signatures", {file("a.bin", RELEASE_1)}, "built by hand"},
        {"names near the portable-name rules",
         {file("a~b.bin", RELEASE_1), file("COM10.bin", RELEASE_2), file("nul_.bin", "x"),
          with(file("\xc4\xb1.bin", "y"), [](auto& s) { s.flags = 0x0800; })}},
        {"DOS attributes of a read-only archived file, and a Unix mode without a file type",
         {with(file("a.bin", RELEASE_1),
               [](auto& s) {
                   // The high byte of the version names the host that made the entry, here 0 for
                   // FAT, so the lowest attribute byte counts: 0x21 is read-only (0x01) plus
                   // archive (0x20). The entry after it has the mode 0644 in the upper 16 bits,
                   // with no file type in it.
                   s.version_made_by = 0x0014;
                   s.external_attributes = 0x21;
               }),
          with(file("b.bin", RELEASE_2), [](auto& s) { s.external_attributes = 0644u << 16; })}},
        {"the Unix modes zip and Python give plain files, and the mode Python writes on Windows",
         {with(file("a.bin", RELEASE_1), [](auto& s) { s.external_attributes = 0100664u << 16; }),
          with(file("b.bin", RELEASE_2), [](auto& s) { s.external_attributes = 0100755u << 16; }),
          with(file("c.bin", "c"), [](auto& s) { s.external_attributes = 0100600u << 16; }),
          with(file("d.bin", "d"), [](auto& s) { s.external_attributes = 0600u << 16; }),
          // Made on FAT: unzip, bsdtar and 7-Zip take no permission bits from it.
          with(file("e.bin", "e"),
               [](auto& s) {
                   // The mode in the upper bits is one that others may write, yet it passes, since
                   // the host is FAT and bit 0x8000 is not set. With that bit the same mode is
                   // refused, as a case in the table further down shows.
                   s.version_made_by = 0x0014;
                   s.external_attributes = 0100666u << 16 | 0x20;
               })}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        ZipBytes zip;
        std::vector<WrittenEntry> written;
        std::vector<CentralRecord> central;
        // The directory is listed from the records the writer returns, in the order of the local
        // entries, which the layout insists on.
        for (const auto& plan : c.entries) {
            written.push_back(zip.add(plan));
            central.push_back(written.back().central);
        }
        zip.finish(central, c.comment, c.zip64_end);
        test::write_text(dir / "case.zip", zip.bytes());
        const auto entries = expect_one_reading(dir / "case.zip");
        ASSERT_EQ(entries.size(), c.entries.size()) << c.what;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.entries[i].name) << c.what;
            EXPECT_EQ(entries[i].data, c.entries[i].content) << c.what;
        }

        // What the wiring will copy and check: every place and field.
        const auto layout = layout_of(zip.bytes()).layout;
        // Asserted and not merely expected, because the lines below dereference the layout.
        ASSERT_TRUE(layout) << c.what;
        // Walks through the directory: it starts at the layout's own offset and grows by the size
        // of each central entry, so a gap or an overlap between two of them shows at the next one.
        std::uint64_t central_at = layout->central_directory_offset;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const ZipLayoutEntry& e = layout->entries[i];
            const WrittenEntry& w = written[i];
            EXPECT_EQ(e.local_header_offset, w.local_offset) << c.what;
            EXPECT_EQ(e.data_offset, w.data_offset) << c.what;
            // Fixed header, name and extra field together, that is everything from the local
            // signature to the first byte of data.
            EXPECT_EQ(e.local_header_size, w.data_offset - w.local_offset) << c.what;
            EXPECT_EQ(e.compressed_size, w.data_size) << c.what;
            EXPECT_EQ(e.descriptor_size, w.descriptor_size) << c.what;
            EXPECT_EQ(e.uncompressed_size, c.entries[i].content.size()) << c.what;
            EXPECT_EQ(e.crc, test::zip_crc32(c.entries[i].content)) << c.what;
            EXPECT_EQ(e.method, c.entries[i].deflate ? 8 : 0) << c.what;
            EXPECT_EQ(e.flags, w.central.flags) << c.what;
            EXPECT_EQ(e.external_attributes, c.entries[i].external_attributes) << c.what;
            EXPECT_EQ(e.version_made_by, c.entries[i].version_made_by) << c.what;
            EXPECT_EQ(e.central_offset, central_at) << c.what;
            // The fixed part is 46 bytes, and the name and the extra field follow. For a plain
            // a.bin that makes 51, a number that many offsets in the table below rest on.
            EXPECT_EQ(e.central_size, 46 + w.central.name.size() + w.central.extra.size()) << c.what;
            central_at += e.central_size;
        }
        // The end record is 22 bytes plus its comment, and nothing may follow it, so its place can
        // be counted from the end of the file.
        const std::uint64_t end_at = zip.size() - 22 - c.comment.size();
        EXPECT_EQ(layout->end_record_offset, end_at) << c.what;
        EXPECT_EQ(layout->zip64_end_offset.has_value(), c.zip64_end) << c.what;
        // The directory has to end exactly where the next record begins: the ZIP64 end record if
        // there is one, otherwise the end record.
        EXPECT_EQ(layout->central_directory_offset + layout->central_directory_size,
                  layout->zip64_end_offset.value_or(end_at))
            << c.what;
    }
}

#endif

// The prefix that findings start with. The cases compare whole strings, so it has to match the
// reader's own wording to the letter.
std::string at(std::uint64_t offset) {
    return "offset " + std::to_string(offset) + ": ";
}

// A hostile archive and the finding it must end in.
struct Hostile {
    std::string bytes;
    std::string finding;
};

// Two entries written plainly; `change` may alter the plans, `local` the
// first local header, `central` the central entries before they are listed.
struct Pair {
    ZipBytes zip;
    WrittenEntry a;
    WrittenEntry b;
};
// Writes the two local entries and stops there, so that a case can alter p.a.central and
// p.b.central or build a directory of its own. The archive is incomplete until the caller adds the
// directory and the end record, with finish or step by step.
Pair pair_of(const ZipEntryPlan& a, const ZipEntryPlan& b,
             const std::function<void(LocalRecord&)>& local_a = {},
             const std::function<void(LocalRecord&)>& local_b = {}) {
    Pair p;
    p.a = p.zip.add(a, local_a);
    p.b = p.zip.add(b, local_b);
    return p;
}

// The second directory in the comment: the end record that every reader
// scanning back from the end meets first lists release 1, the first end
// record (which libzip prefers, its directory spanning more of the file)
// release 2 under the same name.
Hostile second_directory_in_comment() {
    // The file runs: release 2, release 1, the directory that lists release 2, its end record, and
    // inside that record's comment the directory that lists release 1, with an end record of its
    // own.
    ZipBytes zip;
    const WrittenEntry two = zip.add(file("slot.bin", RELEASE_2));
    const WrittenEntry one = zip.add(file("slot.bin", RELEASE_1));
    const ZipBytes::Directory first = zip.add_directory({two.central});
    const std::uint64_t first_end = zip.size();
    ZipBytes inner;
    ZipBytes::Directory second = inner.add_directory({one.central});
    // The inner directory was built at offset 0 of its own buffer. In the file it starts behind
    // the 22 bytes of the first end record. With the 8 letters of slot.bin it is 54 bytes long, so
    // the second end record lies at first_end + 76, and the finding has to name both places.
    second.offset = first_end + 22;
    inner.add_end(ZipBytes::end_for(second));
    zip.add_end(ZipBytes::end_for(first, inner.bytes()));
    return {zip.bytes(), at(first_end) + "second end record signature, before the end record at " +
                             std::to_string(first_end + 22 + second.size)};
}

// A local entry that no directory lists, at `position` 0, 1 or 2 of the
// two listed ones: bsdtar from a pipe extracts it.
Hostile hidden_entry(int position) {
    // The loop has three turns, and the hidden entry goes in ahead of whatever the turn numbered
    // position lists; the third turn lists nothing. Position 0 gives hidden, slot, other, and
    // position 2 gives slot, other, hidden. The hidden entry is named slot.bin too but holds
    // release 2, while both listed ones hold release 1.
    ZipBytes zip;
    std::vector<CentralRecord> listed;
    std::uint64_t hidden_at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i == position) {
            hidden_at = zip.size();
            zip.add(file("slot.bin", RELEASE_2));
        }
        if (i < 2) listed.push_back(zip.add(file(i == 0 ? "slot.bin" : "other.bin", RELEASE_1)).central);
    }
    zip.finish(listed);
    return {zip.bytes(), at(hidden_at) + "local entry that no central directory entry lists"};
}

// One entry whose plan `change` alters; the finding is built from where it lies.
Hostile one(const ZipEntryPlan& plan, const std::function<std::string(const WrittenEntry&)>& finding,
            const std::function<void(LocalRecord&)>& local = {},
            const std::function<void(CentralRecord&)>& central = {}) {
    // The order matters: local changes the header before it is written, central changes the record
    // once the entry is in place but before the directory is written, and finding runs last, on
    // the offsets the writer noted. A change through one of the two functions leaves the other
    // header as it was, so a case whose headers are to agree has to pass both.
    ZipBytes zip;
    WrittenEntry w = zip.add(plan, local);
    if (central) central(w.central);
    zip.finish({w.central});
    return {zip.bytes(), finding(w)};
}

// The central directory entry of the only entry written plainly.
std::uint64_t central_of(const WrittenEntry& w) {
    // The directory begins right behind the last entry, so this also gives the directory's start
    // when it is handed the last of several entries, as the two-entry cases do with p.b. For a
    // lone a.bin without extra fields or a descriptor it is 35 plus the size of the data.
    return w.data_offset + w.data_size + w.descriptor_size;
}

// Replaces the plan's flags and does not add to them.
ZipEntryPlan with_flags(ZipEntryPlan plan, std::uint16_t flags) {
    plan.flags = flags;
    return plan;
}

// made_by has the host in its high byte, 3 for Unix in 0x031E and 0 for FAT in 0x0014, and the
// version in its low byte. A Unix mode belongs in the upper 16 bits of the attributes, the DOS
// attributes in the lowest byte.
ZipEntryPlan with_mode(ZipEntryPlan plan, std::uint16_t made_by, std::uint32_t attributes) {
    plan.version_made_by = made_by;
    plan.external_attributes = attributes;
    return plan;
}

// An entry made on Unix with the mode `mode`, refused as `shown` for `why`.
std::function<Hostile()> unix_mode(std::uint32_t mode, std::string shown, std::string why) {
    // The outer lambda copies the arguments, because the table calls it after unix_mode has
    // returned. The inner one may refer to those copies, since one() calls it before it returns.
    return [=] {
        return one(with_mode(file("a.bin", RELEASE_1), 0x031E, mode << 16), [&](const WrittenEntry& w) {
            return at(central_of(w)) + "entry 'a.bin' has the Unix mode " + shown + ", " + why +
                   ", not a plain file";
        });
    };
}

// The signature is there unless a case asks to leave it out: stored entries are refused without
// it, deflated ones are not.
ZipEntryPlan with_descriptor(ZipEntryPlan plan, bool signature = true) {
    plan.descriptor = true;
    plan.descriptor_signature = signature;
    return plan;
}

// Two entries named `a` and `b` (with the UTF-8 flag): the second is refused.
Hostile same_text(const std::string& a, const std::string& b) {
    // Both names get the flag, as some of them are not ASCII, and both are acceptable by
    // themselves, so the finding is about the pair. It points at the second central entry, behind
    // the first one's 46 bytes and name; with Slot.bin that is 54 bytes into the directory.
    Pair p = pair_of(with_flags(file(a, RELEASE_1), 0x0800), with_flags(file(b, RELEASE_2), 0x0800));
    p.zip.finish({p.a.central, p.b.central});
    const std::uint64_t second = central_of(p.b) + 46 + a.size();
    return {p.zip.bytes(), at(second) + "name '" + b + "' is the same text as '" + a +
                               "' once case and Unicode forms are folded"};
}

// Two entries that Windows writes onto one file: the second is refused.
Hostile one_file_on_windows(const std::string& a, const std::string& b) {
    // Built like the pair above, but for names that folding case and Unicode forms leaves apart
    // and that Windows still takes for one file. The different wording shows which of the two
    // comparisons refused the second name.
    Pair p = pair_of(with_flags(file(a, RELEASE_1), 0x0800), with_flags(file(b, RELEASE_2), 0x0800));
    p.zip.finish({p.a.central, p.b.central});
    const std::uint64_t second = central_of(p.b) + 46 + a.size();
    return {p.zip.bytes(), at(second) + "name '" + b + "' is one file with '" + a +
                               "' on Windows, which ignores case and drops trailing dots and spaces"};
}

// One entry whose name is no portable file name, and the rule it breaks;
// `shown` is the name as the finding escapes it.
Hostile not_portable(const std::string& name, const std::string& fault, std::string shown = "") {
    // An empty shown means that the finding prints the name unchanged. A name with control
    // characters needs its escaped form passed in, because the finding does not print such bytes
    // raw.
    if (shown.empty()) shown = name;
    return one(with_flags(file(name, RELEASE_1), 0x0800),
               [&](const WrittenEntry& w) { return at(central_of(w)) + "name '" + shown + "' " + fault; });
}

// The CRC is that of the name field in the header, so a reader that checks it takes the field as
// up to date. unicode_name may then say something else, which is the contradiction the cases are
// after.
std::string unicode_path_field(const std::string& name_field, const std::string& unicode_name) {
    std::string data(1, '\1');
    put32(data, test::zip_crc32(name_field));
    return extra_field(0x7075, data + unicode_name);
}

// A deflated entry with a descriptor whose deflate stream ends early, and
// after it, inside its compressed size, a descriptor and a local entry: a
// reader from a pipe ends the entry with the stream and extracts the next.
Hostile early_end() {
    const std::string deflated = test::deflate_raw(RELEASE_1);
    std::string inside;
    // A complete descriptor of 16 bytes with the true CRC and sizes of the stream before it, in
    // the order signature, CRC, compressed size, uncompressed size.
    put32(inside, 0x08074b50);
    put32(inside, test::zip_crc32(RELEASE_1));
    put32(inside, static_cast<std::uint32_t>(deflated.size()));
    put32(inside, static_cast<std::uint32_t>(RELEASE_1.size()));
    ZipBytes hidden;
    // No directory is added to this buffer, so it yields a bare local entry. A local header does
    // not state its own offset, which is why the bytes can be moved into another archive
    // unchanged.
    hidden.add(file("evil.bin", RELEASE_2));
    inside += hidden.bytes();
    ZipEntryPlan plan = with_descriptor(file("slot.bin", RELEASE_1));
    // The compressed bytes are given directly, so the entry's compressed size covers the planted
    // part as well. A reader that goes by the directory steps over it with the rest of the data.
    plan.data = deflated + inside;
    ZipBytes zip;
    const WrittenEntry w = zip.add(plan);
    zip.finish({w.central});
    return {zip.bytes(), at(w.data_offset + deflated.size()) + "deflated data of 'slot.bin' ends " +
                             std::to_string(inside.size()) + " bytes before its compressed size"};
}

// The text is printed on a failure and also turned into the test's name, so it has to stay
// distinct from the others. The archive is built by a function and not stored here, so it is made
// when its test runs.
struct HostileCase {
    const char* what;
    std::function<Hostile()> build;
};

// One case a test, named by its text, so that one runs alone and they run in
// parallel.
std::vector<HostileCase> hostile_cases() {
    return {
        // The end record and what may follow it.
        {"a second directory and end record in the comment", second_directory_in_comment},
        {"bytes after the end record",
         [] {
             // The end record starts 23 bytes before the end of the file: its own 22 and the x
             // behind them.
             std::string bytes = test::zip_of({file("a.bin", RELEASE_1)}) + "x";
             const std::uint64_t end = bytes.size() - 23;
             return Hostile{bytes, at(end) + "end record whose comment of 0 bytes ends at " +
                                       std::to_string(end + 22) + ", not at the end of the file (" +
                                       std::to_string(end + 23) + ")"};
         }},
        {"a comment longer than the rest of the file",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             EndRecord end = ZipBytes::end_for(directory, "abc");
             // The record claims a comment of 10 bytes and has one of 3. By its own word it ends
             // 32 bytes after its start, while the file ends after 25.
             end.comment_size = 10;
             const std::uint64_t end_at = zip.size();
             zip.add_end(end);
             return Hostile{zip.bytes(), at(end_at) + "end record whose comment of 10 bytes ends at " +
                                             std::to_string(end_at + 32) + ", not at the end of the file (" +
                                             std::to_string(end_at + 25) + ")"};
         }},
        {"a comment that holds a local header signature",
         [] {
             // The comment is 14 bytes long, and the signature comes after the first 5. The end
             // record itself is in order; the archive is refused because a reader that scans for
             // signatures could take the comment for a record.
             const std::string bytes = test::zip_of({file("a.bin", RELEASE_1)}, "note PK\3\4 here");
             return Hostile{
                 bytes, at(bytes.size() - 14 + 5) + "the end record's comment holds a ZIP record signature"};
         }},
        {"an end record inside the stored data of the last entry",
         [] {
             // The signature and 18 zero bytes make a full end record of 22 bytes for an empty
             // archive. The entry is stored so that they lie in the file as they are, 5 bytes into
             // the data, where a scan for the first signature would meet them.
             ZipBytes zip;
             const auto w =
                 zip.add(stored("a.bin", "data " + std::string("PK\5\6", 4) + std::string(18, '\0')));
             zip.finish({w.central});
             return Hostile{zip.bytes(), at(w.data_offset + 5) +
                                             "second end record signature, before the end record at " +
                                             std::to_string(zip.size() - 22)};
         }},
        {"no end record",
         [] {
             // The search window is larger than this file, so the message names the whole 100
             // bytes.
             return Hostile{std::string(100, 'x'), at(0) + "no end record in the last 100 bytes"};
         }},
        {"too short for an end record",
         [] {
             // The signature is right, but 4 bytes cannot hold the 22 of a record, and the length
             // is judged first.
             return Hostile{"PK\5\6", at(0) + "file of 4 bytes, too short for an end record"};
         }},
        {"an end record without entries",
         [] {
             // Without entries the file is the end record alone, at offset 0.
             ZipBytes zip;
             zip.finish({});
             return Hostile{zip.bytes(), at(0) + "archive without entries"};
         }},

        // Where the central directory lies and what the end records say of it.
        {"bytes between the central directory and the end record",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             // The directory was placed and measured before these 4 bytes went in, so the end
             // record's figures are true and the finding is about the gap alone.
             zip.append("junk");
             zip.add_end(ZipBytes::end_for(directory));
             return Hostile{zip.bytes(), at(directory.offset + directory.size) + "central directory at " +
                                             std::to_string(directory.offset) + " of " +
                                             std::to_string(directory.size) +
                                             " bytes does not end where the end record begins, at " +
                                             std::to_string(directory.offset + directory.size + 4)};
         }},
        {"an archive behind 16 other bytes, its offsets as they were",
         [] {
             const std::string inner = test::zip_of({file("a.bin", RELEASE_1)});
             // The 16 bytes in front shift the end record but not the offsets stated in it. The
             // directory is 51 bytes long, 46 and the name, and is said to end at directory_end,
             // while the end record now begins 16 bytes further on.
             const std::uint64_t directory_end = inner.size() - 22;
             return Hostile{std::string(16, 'S') + inner, at(directory_end) + "central directory at " +
                                                              std::to_string(directory_end - 46 - 5) +
                                                              " of 51 bytes does not end where the end "
                                                              "record begins, at " +
                                                              std::to_string(directory_end + 16)};
         }},
        {"an archive behind 16 other bytes, its offsets moved along",
         [] {
             ZipBytes zip;
             // The bytes go in first and through the same writer, so the offsets are right this
             // time and the check of the directory's place passes. What remains is a stretch
             // before the first entry that nothing accounts for.
             zip.append(std::string(16, 'S'));
             const auto w = zip.add(file("a.bin", RELEASE_1));
             zip.finish({w.central});
             return Hostile{zip.bytes(), at(0) + "16 bytes that belong to no entry"};
         }},
        {"a ZIP64 end record that places another directory than the end record",
         [] {
             ZipBytes zip;
             const auto two = zip.add(file("slot.bin", RELEASE_2));
             const auto one = zip.add(file("slot.bin", RELEASE_1));
             const auto old_directory = zip.add_directory({two.central});
             const auto directory = zip.add_directory({one.central});
             // The ZIP64 record points at the directory of release 1, the plain end record at that
             // of release 2, and the plain one has no placeholder that would defer to the other. A
             // reader's choice between the two records would therefore decide which release is
             // taken.
             test::Zip64EndRecord end64;
             end64.disk_entries = end64.entries = 1;
             end64.directory_offset = directory.offset;
             end64.directory_size = directory.size;
             const std::uint64_t at64 = zip.size();
             zip.add_zip64_end(end64);
             zip.add_zip64_locator({0, at64, 1});
             const std::uint64_t end_at = zip.size();
             zip.add_end(ZipBytes::end_for(old_directory));
             return Hostile{
                 zip.bytes(),
                 at(end_at) + "end record places the central directory elsewhere than its ZIP64 end record"};
         }},
        {"a ZIP64 locator that points further back than right before it",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             test::Zip64EndRecord end64;
             end64.disk_entries = end64.entries = 1;
             end64.directory_offset = directory.offset;
             end64.directory_size = directory.size;
             // The size leaves out the signature and the size field itself, 12 bytes together, so
             // a plain record of 56 bytes says 44, and 48 counts the 4 bytes of extra data. The
             // whole record is then 60 bytes long. The locator points at its true start, which is
             // 4 bytes further back than the reader allows, so the finding is at the locator.
             end64.record_size = 48;
             end64.extensible_data = "more";
             const std::uint64_t at64 = zip.size();
             zip.add_zip64_end(end64);
             const std::uint64_t locator = zip.size();
             zip.add_zip64_locator({0, at64, 1});
             zip.add_end(ZipBytes::end_for(directory));
             return Hostile{zip.bytes(), at(locator) + "ZIP64 locator points at " + std::to_string(at64) +
                                             ", not at the 56 bytes right before it"};
         }},
        {"a ZIP64 end record whose size counts extensible data",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             test::Zip64EndRecord end64;
             end64.disk_entries = end64.entries = 1;
             end64.directory_offset = directory.offset;
             end64.directory_size = directory.size;
             // Says 48 where the record of 56 bytes calls for 44, with no further bytes written.
             // The locator is right this time, so the finding moves on to the record itself.
             end64.record_size = 48;
             const std::uint64_t at64 = zip.size();
             zip.add_zip64_end(end64);
             zip.add_zip64_locator({0, at64, 1});
             zip.add_end(ZipBytes::end_for(directory));
             return Hostile{zip.bytes(), at(at64) + "ZIP64 end record with extensible data"};
         }},
        {"a ZIP64 end record that counts other entries than the end record",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             test::Zip64EndRecord end64;
             // The directory and the plain end record both have one entry, so the ZIP64 record
             // contradicts them, and the finding is placed at the plain one.
             end64.disk_entries = end64.entries = 2;
             end64.directory_offset = directory.offset;
             end64.directory_size = directory.size;
             const std::uint64_t at64 = zip.size();
             zip.add_zip64_end(end64);
             zip.add_zip64_locator({0, at64, 1});
             const std::uint64_t end_at = zip.size();
             zip.add_end(ZipBytes::end_for(directory));
             return Hostile{
                 zip.bytes(),
                 at(end_at) + "end record counts disks or entries other than its ZIP64 end record"};
         }},
        {"an end record that defers to a ZIP64 end record that is not there",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             EndRecord end = ZipBytes::end_for(directory);
             // All ones in a 32-bit field is the placeholder that sends a reader to the ZIP64
             // record; here neither that record nor its locator is written.
             end.directory_offset = 0xFFFFFFFF;
             const std::uint64_t end_at = zip.size();
             zip.add_end(end);
             return Hostile{zip.bytes(),
                            at(end_at) + "end record defers to a ZIP64 end record that is not there"};
         }},
        {"an end record of an archive on two disks",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             EndRecord end = ZipBytes::end_for(directory);
             end.disk = 1;
             const std::uint64_t end_at = zip.size();
             zip.add_end(end);
             return Hostile{zip.bytes(), at(end_at) + "end record of an archive on several disks"};
         }},
        {"an end record that counts fewer entries than the directory holds",
         [] {
             Pair p = pair_of(file("a.bin", RELEASE_1), file("b.bin", RELEASE_2));
             const auto directory = p.zip.add_directory({p.a.central, p.b.central});
             EndRecord end = ZipBytes::end_for(directory);
             // Both counts are lowered together, so a difference between the two does not get in
             // first. The directory has two entries of 51 bytes; with one counted, 51 bytes are
             // left over.
             end.entries = end.disk_entries = 1;
             p.zip.add_end(end);
             return Hostile{p.zip.bytes(), at(directory.offset + 51) +
                                               "central directory goes on for 51 bytes past "
                                               "the entries its end record counts (1)"};
         }},
        {"an end record that counts more entries than the directory holds",
         [] {
             Pair p = pair_of(file("a.bin", RELEASE_1), file("b.bin", RELEASE_2));
             const auto directory = p.zip.add_directory({p.a.central, p.b.central});
             EndRecord end = ZipBytes::end_for(directory);
             // The two entries of 51 bytes end at 102, where the third one counted would have to
             // begin.
             end.entries = end.disk_entries = 3;
             p.zip.add_end(end);
             return Hostile{p.zip.bytes(),
                            at(directory.offset + 102) +
                                "central directory ends after 2 entries, its end record counts 3"};
         }},
        {"an end record whose two entry counts differ",
         [] {
             Pair p = pair_of(file("a.bin", RELEASE_1), file("b.bin", RELEASE_2));
             const auto directory = p.zip.add_directory({p.a.central, p.b.central});
             EndRecord end = ZipBytes::end_for(directory);
             // The total stays at 2, so the record disagrees with itself, and the finding is at
             // the end record and not in the directory.
             end.disk_entries = 1;
             const std::uint64_t end_at = p.zip.size();
             p.zip.add_end(end);
             return Hostile{p.zip.bytes(), at(end_at) + "end record counts 1 entries on this disk, 2 in all"};
         }},
        {"a directory of more entries than the reader holds",
         [] {
             ZipBytes zip;
             const auto w = zip.add(file("a.bin", RELEASE_1));
             const auto directory = zip.add_directory({w.central});
             test::Zip64EndRecord end64;
             // The count is refused by its stated value: the directory holds a single entry, yet
             // the finding is about the limit of 65535 and not about missing entries. The 0xFFFF
             // in the plain end record below is the placeholder that makes the ZIP64 count the
             // valid one.
             end64.disk_entries = end64.entries = 70000;
             end64.directory_offset = directory.offset;
             end64.directory_size = directory.size;
             const std::uint64_t at64 = zip.size();
             zip.add_zip64_end(end64);
             zip.add_zip64_locator({0, at64, 1});
             EndRecord end = ZipBytes::end_for(directory);
             end.entries = end.disk_entries = 0xFFFF;
             zip.add_end(end);
             return Hostile{zip.bytes(), at(at64) + "central directory of 70000 entries, more than 65535"};
         }},

        // Local entries that the directory does not list exactly once, in order.
        {"a hidden local entry before the listed ones", [] { return hidden_entry(0); }},
        {"a hidden local entry between the listed ones", [] { return hidden_entry(1); }},
        {"a hidden local entry after the listed ones", [] { return hidden_entry(2); }},
        {"bytes between two entries",
         [] {
             ZipBytes zip;
             const auto a = zip.add(file("a.bin", RELEASE_1));
             const std::uint64_t gap = zip.size();
             // The gap does not look like a local header, so the finding speaks of bytes without
             // an entry. A local entry in the same place gets the wording that hidden_entry
             // expects.
             zip.append("gap!");
             const auto b = zip.add(file("b.bin", RELEASE_2));
             zip.finish({a.central, b.central});
             return Hostile{zip.bytes(), at(gap) + "4 bytes that belong to no entry"};
         }},
        {"two directory entries that list one local entry",
         [] {
             ZipBytes zip;
             const auto a = zip.add(file("a.bin", RELEASE_1));
             // The copy keeps the local offset and changes the name, so the same bytes would come
             // out as two files.
             CentralRecord copy = a.central;
             copy.name = "copy.bin";
             zip.finish({a.central, copy});
             return Hostile{zip.bytes(),
                            at(central_of(a) + 51) +
                                "central directory entries 'a.bin' and 'copy.bin' list the same local entry"};
         }},
        {"directory entries in another order than their local entries",
         [] {
             Pair p = pair_of(file("a.bin", RELEASE_1), file("b.bin", RELEASE_2));
             // The local entries lie in the order a, b while the directory lists b first. The
             // finding is at the second central entry, 51 bytes into the directory, where the
             // offsets go backwards.
             p.zip.finish({p.b.central, p.a.central});
             return Hostile{
                 p.zip.bytes(),
                 at(central_of(p.b) + 51) +
                     "central directory lists 'a.bin' after 'b.bin', whose local entry comes later"};
         }},
        {"a directory entry that points into the entry before it",
         [] {
             Pair p = pair_of(file("a.bin", RELEASE_1), file("b.bin", RELEASE_2));
             // The data of a.bin starts at 30 + 5 = 35, the offset that the finding names. It lies
             // inside the first entry, so the two would share bytes.
             p.b.central.local_offset = static_cast<std::uint32_t>(p.a.data_offset);
             p.zip.finish({p.a.central, p.b.central});
             return Hostile{p.zip.bytes(), at(central_of(p.b) + 51) +
                                               "central directory entry 'b.bin' lists a local "
                                               "entry at 35, inside the entry before it"};
         }},
        {"a directory entry that points past its local header",
         [] {
             // Moved on by one byte, the offset leaves the true header at 0 unclaimed. That header
             // is met first, so the finding is about an unlisted entry and not about what lies at
             // offset 1.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) + "local entry that no central directory entry lists";
                 },
                 {}, [](CentralRecord& c) { c.local_offset = 1; });
         }},

        // A local header that tells another story than its directory entry.
        {"a local header that names another file",
         [] {
             // The two names are equally long, so the rest of the archive lies where it would have
             // been. The archive's one local header is at offset 0, which is where the finding
             // points.
             return one(
                 file("slot.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) + "local header names 'evil.bin', its central directory entry 'slot.bin'";
                 },
                 [](LocalRecord& l) { l.name = "evil.bin"; });
         }},
        {"a local header with another method",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) + "local header of 'a.bin' has the method 0, its central directory entry 8";
                 },
                 [](LocalRecord& l) { l.method = 0; });
         }},
        {"a local header with other flags",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) +
                            "local header of 'a.bin' has the flags 0x0800, its central directory entry "
                            "0x0000";
                 },
                 [](LocalRecord& l) { l.flags = 0x0800; });
         }},
        {"a local header with another CRC",
         [] {
             // Flipping one bit makes the CRC differ whatever its value is. The central entry
             // keeps the right one, so the headers disagree before any data has to be inflated.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) +
                            "local header of 'a.bin' states another CRC or size than its central directory "
                            "entry";
                 },
                 [](LocalRecord& l) { l.crc ^= 1; });
         }},
        {"a local header with another size",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) +
                            "local header of 'a.bin' states another CRC or size than its central directory "
                            "entry";
                 },
                 [](LocalRecord& l) { l.uncompressed_size += 1; });
         }},
        {"a local header with a nonzero CRC that differs, before a descriptor",
         [] {
             // A descriptor with the right values behind the data does not excuse the local
             // header: a CRC that is filled in there still has to match.
             return one(
                 with_descriptor(file("a.bin", RELEASE_1)),
                 [](const WrittenEntry&) {
                     return at(0) +
                            "local header of 'a.bin' states another CRC or size than its central directory "
                            "entry";
                 },
                 [](LocalRecord& l) { l.crc = 1; });
         }},
        {"a local header that defers only one size to its ZIP64 field",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // This defers both 32-bit sizes to the extra field. Zeroing one of them leaves a
             // field of two values with only one reference to it. The finding is at the start of
             // the extra field, 30 fixed bytes and a name of 5.
             plan.zip64 = true;
             return one(
                 plan,
                 [](const WrittenEntry&) {
                     return at(35) +
                            "local header of 'a.bin' does not defer both sizes to one ZIP64 field of 16 "
                            "bytes";
                 },
                 [](LocalRecord& l) { l.compressed_size = 0; });
         }},
        {"a local ZIP64 field with another size",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // The change below flips a bit in byte 4 of the extra field, the first behind its id
             // and length and thus the lowest byte of the uncompressed size. The field is well
             // formed, so the finding is about the value and points at the header itself.
             plan.zip64 = true;
             return one(
                 plan,
                 [](const WrittenEntry&) {
                     return at(0) +
                            "local header of 'a.bin' states another CRC or size than its central directory "
                            "entry";
                 },
                 [](LocalRecord& l) { l.extra[4] ^= 1; });
         }},
        {"a local ZIP64 field that repeats one size and not the other",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             plan.zip64 = true;
             return one(
                 plan,
                 [](const WrittenEntry&) {
                     return at(35) +
                            "local header of 'a.bin' states other sizes in its ZIP64 field than in "
                            "its 32-bit fields";
                 },
                 [](LocalRecord& l) {
                     // Both 32-bit sizes become the 616 bytes of the content. That is true of the
                     // uncompressed size but not of the compressed one, which the case relies on:
                     // deflating this random content has to yield another length.
                     l.uncompressed_size = static_cast<std::uint32_t>(RELEASE_1.size());
                     l.compressed_size = static_cast<std::uint32_t>(RELEASE_1.size());
                 });
         }},
        {"a local ZIP64 field that repeats both sizes before a data descriptor",
         [] {
             ZipEntryPlan plan = with_descriptor(file("a.bin", RELEASE_1));
             // The change below sets both 32-bit sizes to zero, so neither is a placeholder any
             // more. Sizes stated in both places are accepted from an entry without a descriptor,
             // as repeated_sizes shows; with a descriptor the 32-bit fields have to defer to the
             // extra field.
             plan.zip64 = true;
             return one(
                 plan,
                 [](const WrittenEntry&) {
                     return at(35) +
                            "local header of 'a.bin' does not defer both sizes to one ZIP64 field of 16 "
                            "bytes";
                 },
                 [](LocalRecord& l) { l.uncompressed_size = l.compressed_size = 0; });
         }},
        {"a local header that needs version 6.3",
         [] {
             // The value 63 stands for 6.3. The central entry keeps its own version, so this shows
             // that the local header is checked separately; a later case raises the central one
             // alone.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry&) {
                     return at(0) + "local header of 'a.bin' needs version 6.3 to extract, which unzip skips";
                 },
                 [](LocalRecord& l) { l.version_needed = 63; });
         }},

        // Data descriptors, and where a reader from a pipe ends an entry.
        {"a data descriptor with another CRC",
         [] {
             // The central record alone is changed, so the descriptor still has the true CRC. The
             // finding is at the descriptor, right behind the data, because that is where the two
             // values meet.
             return one(
                 with_descriptor(file("a.bin", RELEASE_1)),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset + w.data_size) +
                            "data descriptor of 'a.bin' states another CRC or size than its central "
                            "directory entry";
                 },
                 {}, [](CentralRecord& c) { c.crc ^= 1; });
         }},
        {"flag bit 3 without a data descriptor",
         [] {
             // The bit is set in both headers, so that they agree and the reader goes on to look
             // for a descriptor. The directory begins where it would have to be.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset + w.data_size) +
                            "data descriptor of 'a.bin' runs into the central directory";
                 },
                 [](LocalRecord& l) { l.flags |= 8; }, [](CentralRecord& c) { c.flags |= 8; });
         }},
        {"a data descriptor without flag bit 3",
         [] {
             const std::string content = RELEASE_1;
             return one(
                 with_descriptor(file("a.bin", content)),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset + w.data_size) + "16 bytes that belong to no entry";
                 },
                 [&](LocalRecord& l) {
                     // Without the bit the local header has to state the values itself, so they
                     // are filled in to match the central entry. What is left over is the
                     // descriptor: four 32-bit values, 16 bytes that no header announces.
                     l.flags = 0;
                     l.crc = test::zip_crc32(content);
                     l.compressed_size = static_cast<std::uint32_t>(test::deflate_raw(content).size());
                     l.uncompressed_size = static_cast<std::uint32_t>(content.size());
                 },
                 [](CentralRecord& c) { c.flags = 0; });
         }},
        {"a stored entry whose descriptor lacks its signature",
         [] {
             // Stored data does not mark its own end, so the signature is what a reader from a
             // pipe has to look for. Deflated data ends itself, which is why an unsigned
             // descriptor passes there.
             return one(with_descriptor(stored("a.bin", RELEASE_1), false), [](const WrittenEntry& w) {
                 return at(w.data_offset + w.data_size) +
                        "data descriptor of stored 'a.bin' lacks its signature, so a reader from a pipe "
                        "finds no end";
             });
         }},
        {"a stored entry whose data holds a descriptor that ends it early",
         [] {
             // Four bytes of data are followed by a descriptor that describes just them: the
             // signature, the CRC of AAAA and the size 4 twice. A reader from a pipe would take
             // the entry as finished there and the rest as something else. The passing stored case
             // has the same signature without matching values behind it.
             std::string early = "AAAA";
             put32(early, 0x08074b50);
             put32(early, test::zip_crc32("AAAA"));
             put32(early, 4);
             put32(early, 4);
             return one(with_descriptor(stored("a.bin", early + RELEASE_1)), [](const WrittenEntry& w) {
                 return at(w.data_offset + 4) +
                        "data descriptor inside the stored data of 'a.bin', where a reader from a pipe ends "
                        "the entry";
             });
         }},
        {"a deflated entry whose stream ends before its compressed size, a local entry after it", early_end},
        {"a deflated entry whose stream goes on past its compressed size",
         [] {
             ZipEntryPlan plan = with_descriptor(file("a.bin", RELEASE_1));
             const std::string deflated = test::deflate_raw(RELEASE_1);
             // The last two bytes of the stream are missing, so the compressed size runs out while
             // inflating still asks for input. The descriptor then follows where the stream ought
             // to go on.
             plan.data = deflated.substr(0, deflated.size() - 2);
             return one(plan, [](const WrittenEntry& w) {
                 return at(w.data_offset + w.data_size) +
                        "deflated data of 'a.bin' goes on past its compressed size";
             });
         }},

        // Data that is not what the headers say of it.
        {"deflated data with bytes after its stream, without a descriptor",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             const std::string deflated = test::deflate_raw(RELEASE_1);
             // Unlike in early_end there is no descriptor, so the headers state where the data
             // ends. The 6 extra bytes inside that size are still refused, at the place where the
             // stream stops.
             plan.data = deflated + "hidden";
             return one(plan, [=](const WrittenEntry& w) {
                 return at(w.data_offset + deflated.size()) +
                        "deflated data of 'a.bin' ends 6 bytes before its compressed size";
             });
         }},
        {"deflated data that is not deflate",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // The lowest three bits are ones: the mark of a last block and the block type 3,
             // which deflate does not define. Inflating therefore fails at the first byte.
             plan.data = "\xff\xff\xff\xff";
             return one(plan, [](const WrittenEntry& w) {
                 return at(w.data_offset) +
                        "deflated data of 'a.bin' does not inflate, so its end is unknown";
             });
         }},
        {"deflated data that inflates to less than its size",
         [] {
             // Both headers get the same wrong value, here and in the next cases on sizes and
             // CRCs, so they agree with each other and only reading the data reveals the
             // difference. With one header changed, the earlier comparison of the two would answer
             // instead.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset) + "deflated data of 'a.bin' inflates to " +
                            std::to_string(RELEASE_1.size()) + " bytes, not to its size";
                 },
                 [](LocalRecord& l) { l.uncompressed_size += 1; },
                 [](CentralRecord& c) { c.uncompressed_size += 1; });
         }},
        {"deflated data that inflates to more than its size",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset) + "deflated data of 'a.bin' inflates to more than its size";
                 },
                 [](LocalRecord& l) { l.uncompressed_size -= 1; },
                 [](CentralRecord& c) { c.uncompressed_size -= 1; });
         }},
        {"deflated data that does not match its CRC",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset) + "data of 'a.bin' does not match its CRC-32";
                 },
                 [](LocalRecord& l) { l.crc ^= 1; }, [](CentralRecord& c) { c.crc ^= 1; });
         }},
        {"stored data that does not match its CRC",
         [] {
             return one(
                 stored("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(w.data_offset) + "data of 'a.bin' does not match its CRC-32";
                 },
                 [](LocalRecord& l) { l.crc ^= 1; }, [](CentralRecord& c) { c.crc ^= 1; });
         }},

        // The central entry's own word on sizes.
        {"a size deferred to a ZIP64 field that is not there",
         [] {
             // The placeholder is set in the central entry alone. It promises a ZIP64 field, and
             // the entry has none, so its compressed size is unknown and the finding is at the
             // central entry.
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(central_of(w)) +
                            "entry 'a.bin' defers a size or offset to a ZIP64 field it lacks";
                 },
                 {}, [](CentralRecord& c) { c.compressed_size = 0xFFFFFFFF; });
         }},
        {"a ZIP64 field with more values than the entry defers",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             plan.zip64 = true;
             return one(
                 plan,
                 [](const WrittenEntry& w) {
                     return at(central_of(w) + 46 + 5) +
                            "ZIP64 field of 'a.bin' holds 16 bytes for 1 deferred values";
                 },
                 {},
                 [](CentralRecord& c) {
                     // The field holds both sizes, 16 bytes. With the true size back in its 32-bit
                     // place only the compressed size is deferred, and one value takes 8 bytes, so
                     // a reader could take the wrong one for it.
                     c.uncompressed_size = static_cast<std::uint32_t>(RELEASE_1.size());
                 });
         }},
        {"a stored entry with two sizes",
         [] {
             // Both headers are raised by one, so they agree. Stored data has the same length
             // before and after, so the central entry contradicts itself, and the finding is
             // placed there and not at the data.
             return one(
                 stored("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(central_of(w)) +
                            "stored entry 'a.bin' has a compressed size other than its size";
                 },
                 [](LocalRecord& l) { l.uncompressed_size += 1; },
                 [](CentralRecord& c) { c.uncompressed_size += 1; });
         }},

        // What an entry is: a plain file, compressed in a way every reader reads.
        {"a symbolic link by its Unix mode",
         [] {
             // Stored, so that the data is the link's target in plain text. 0120777 is the file
             // type of a symbolic link with full permissions. A test further down shows what
             // extractors make of the same entry.
             return one(with_mode(stored("slot.bin", "/etc/passwd"), 0x031E, 0120777u << 16),
                        [](const WrittenEntry& w) {
                            return at(central_of(w)) +
                                   "entry 'slot.bin' is a symbolic link by its Unix mode, not a regular file";
                        });
         }},
        {"a folder by its Unix mode",
         [] {
             return one(with_mode(file("a.bin", RELEASE_1), 0x031E, 040755u << 16),
                        [](const WrittenEntry& w) {
                            return at(central_of(w)) +
                                   "entry 'a.bin' is a folder by its Unix mode, not a regular file";
                        });
         }},
        {"a FIFO by its Unix mode, as zip writes its standard input",
         [] {
             return one(with_mode(file("a.bin", RELEASE_1), 0x031E, 010600u << 16),
                        [](const WrittenEntry& w) {
                            return at(central_of(w)) +
                                   "entry 'a.bin' is a FIFO by its Unix mode, not a regular file";
                        });
         }},
        {"a link by a Unix mode that a FAT host flags for 7-Zip",
         [] {
             // The host byte says FAT, where a Unix mode does not count by itself. Bit 0x8000 in
             // the lower half says that the upper half holds one after all, so the file type in it
             // has to be judged.
             return one(with_mode(file("a.bin", RELEASE_1), 0x0014, 0120777u << 16 | 0x8000),
                        [](const WrittenEntry& w) {
                            return at(central_of(w)) +
                                   "entry 'a.bin' is a symbolic link by its Unix mode, not a regular file";
                        });
         }},
        // Modes that extractors keep: a file others may replace before it
        // is flashed, or one that runs with its owner's rights.
        {"a setuid file that anyone may write, as bsdtar run as root extracts it",
         unix_mode(0104777, "0104777", "with a setuid, setgid or sticky bit")},
        {"a setgid file", unix_mode(0102755, "0102755", "with a setuid, setgid or sticky bit")},
        {"a sticky file", unix_mode(0101644, "0101644", "with a setuid, setgid or sticky bit")},
        {"a setuid mode without a file type",
         unix_mode(04755, "04755", "with a setuid, setgid or sticky bit")},
        {"a file that others may write", unix_mode(0100666, "0100666", "writable by others")},
        {"a mode without a file type that others may write", unix_mode(0602, "0602", "writable by others")},
        {"a mode that others may write on a FAT host, flagged for 7-Zip",
         [] {
             // The counterpart of the passing e.bin: the same host and the same mode, but with
             // 0x8000 in place of 0x20.
             return one(
                 with_mode(file("a.bin", RELEASE_1), 0x0014, 0100666u << 16 | 0x8000),
                 [](const WrittenEntry& w) {
                     return at(central_of(w)) +
                            "entry 'a.bin' has the Unix mode 0100666, writable by others, not a plain file";
                 });
         }},
        {"a folder by its DOS attributes",
         [] {
             // The lowest byte holds the DOS attributes: 0x10 marks a folder and, in the next
             // case, 0x08 a volume label. Both lead to the same finding.
             return one(with_mode(file("a.bin", RELEASE_1), 0x0014, 0x10), [](const WrittenEntry& w) {
                 return at(central_of(w)) + "entry 'a.bin' has the DOS attributes of a folder or volume";
             });
         }},
        {"a volume label by its DOS attributes",
         [] {
             return one(with_mode(file("a.bin", RELEASE_1), 0x0014, 0x08), [](const WrittenEntry& w) {
                 return at(central_of(w)) + "entry 'a.bin' has the DOS attributes of a folder or volume";
             });
         }},
        {"a name that ends in a slash",
         [] {
             // The slash in the name is enough to make this a folder, with no help from a mode or
             // an attribute.
             return one(file("dir/", ""),
                        [](const WrittenEntry& w) { return at(central_of(w)) + "entry 'dir/' is a folder"; });
         }},
        {"an encrypted entry",
         [] {
             // Bit 0 of the general purpose flags is the one for encryption.
             return one(with_flags(file("a.bin", RELEASE_1), 1), [](const WrittenEntry& w) {
                 return at(central_of(w)) + "entry 'a.bin' is encrypted";
             });
         }},
        {"a flag for patched data",
         [] {
             return one(with_flags(file("a.bin", RELEASE_1), 0x0020), [](const WrittenEntry& w) {
                 return at(central_of(w)) +
                        "entry 'a.bin' has general purpose flags 0x0020 that readers handle differently";
             });
         }},
        {"a method that not every reader has",
         [] {
             // The method is set in both headers, so they agree, while the data stays as stored.
             // The finding is at the central entry, since the method is refused by its number.
             return one(
                 stored("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(central_of(w)) +
                            "entry 'a.bin' is compressed with method 12, neither stored nor deflated";
                 },
                 [](LocalRecord& l) { l.method = 12; }, [](CentralRecord& c) { c.method = 12; });
         }},
        {"an entry that needs version 6.3 to extract",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) {
                     return at(central_of(w)) +
                            "entry 'a.bin' needs version 6.3 to extract, which unzip skips";
                 },
                 {}, [](CentralRecord& c) { c.version_needed = 63; });
         }},
        {"an entry that starts on another disk",
         [] {
             return one(
                 file("a.bin", RELEASE_1),
                 [](const WrittenEntry& w) { return at(central_of(w)) + "entry 'a.bin' starts on disk 1"; },
                 {}, [](CentralRecord& c) { c.disk = 1; });
         }},

        // Names: one text for every reader, distinct however it is decoded.
        {"a CP437 name without the UTF-8 flag",
         [] {
             // Byte 0x8e is Ä in CP437 and no valid UTF-8, so the finding escapes it. The next
             // case spells the same letter in UTF-8, which is printed as it is. Both are refused,
             // because without the flag the name depends on the decoding a reader picks.
             return one(file("\x8e.bin", RELEASE_1), [](const WrittenEntry& w) {
                 return at(central_of(w)) +
                        "name '\\x8e.bin' is not ASCII and not flagged as UTF-8: readers decode it as CP437 "
                        "or as UTF-8";
             });
         }},
        {"a UTF-8 name without the UTF-8 flag",
         [] {
             return one(file("\xc3\x84.bin", RELEASE_1), [](const WrittenEntry& w) {
                 return at(central_of(w)) +
                        "name '\xc3\x84.bin' is not ASCII and not flagged as UTF-8: readers decode it as "
                        "CP437 or as UTF-8";
             });
         }},
        {"bytes that are not UTF-8 under the UTF-8 flag",
         [] {
             return one(with_flags(file("\xff.bin", RELEASE_1), 0x0800), [](const WrittenEntry& w) {
                 return at(central_of(w)) + "name '\\xff.bin' is flagged as UTF-8 but is not UTF-8";
             });
         }},
        {"an overlong UTF-8 slash under the UTF-8 flag",
         [] {
             // The bytes C0 AF spell a slash in two bytes where UTF-8 allows one, and a lenient
             // decoder could turn the name into a path. The literal is split because the b would
             // otherwise be read as part of the hex escape.
             return one(with_flags(file("a\xc0\xaf"
                                        "b",
                                        RELEASE_1),
                                   0x0800),
                        [](const WrittenEntry& w) {
                            return at(central_of(w)) +
                                   "name 'a\\xc0\\xafb' is flagged as UTF-8 but is not UTF-8";
                        });
         }},
        {"an encoded surrogate under the UTF-8 flag",
         [] {
             // The three bytes would encode U+D800, one half of a surrogate pair, which UTF-8 does
             // not allow.
             return one(with_flags(file("\xed\xa0\x80.bin", RELEASE_1), 0x0800), [](const WrittenEntry& w) {
                 return at(central_of(w)) + R"(name '\xed\xa0\x80.bin' is flagged as UTF-8 but is not UTF-8)";
             });
         }},
        {"a name with a NUL byte",
         [] {
             // The length of 6 is given because a string made from the bare literal would end at
             // the NUL.
             return one(file(std::string("a\0.bin", 6), RELEASE_1), [](const WrittenEntry& w) {
                 return at(central_of(w)) + "name 'a\\x00.bin' holds a NUL byte, where C readers end it";
             });
         }},
        {"a name with a backslash",
         [] {
             return one(file("dir\\a.bin", RELEASE_1), [](const WrittenEntry& w) {
                 return at(central_of(w)) +
                        "name 'dir\\\\a.bin' holds a backslash, which some readers take for a folder "
                        "separator";
             });
         }},
        {"two entries of one name",
         [] {
             Pair p = pair_of(file("slot.bin", RELEASE_1), file("slot.bin", RELEASE_2));
             p.zip.finish({p.a.central, p.b.central});
             // The second central entry starts 54 bytes into the directory: 46 and the 8 letters
             // of the first name.
             return Hostile{p.zip.bytes(), at(central_of(p.b) + 54) + "second entry named 'slot.bin'"};
         }},
        {"names that differ only in case", [] { return same_text("Slot.bin", "slot.bin"); }},
        {"a name in decomposed form",
         [] {
             // An A followed by the combining mark U+0308. The composed form is the single letter
             // U+00C4, so a reader that composes names extracts another name than one that keeps
             // the bytes.
             return one(with_flags(file("A\xcc\x88.bin", RELEASE_1), 0x0800), [](const WrittenEntry& w) {
                 return at(central_of(w)) +
                        "name 'A\xcc\x88.bin' is not in composed form (NFC), which some readers turn it into";
             });
         }},
        {"a ligature and its letters", [] { return same_text("\xef\xac\x81le.bin", "file.bin"); }},
        {"a fullwidth name and its ASCII letters", [] { return same_text("\xef\xbd\x81.bin", "A.bin"); }},
        // Names that an extractor on Windows writes as another file, or
        // reads another way than the others (a device, a stream, a drive).
        {"a trailing dot",
         [] { return not_portable("dfu_setting.dat.", "ends in a dot, which Windows drops"); }},
        {"a trailing space", [] { return not_portable("A.BIN ", "ends in a space, which Windows drops"); }},
        {"an 8.3 short name",
         [] {
             return not_portable(
                 "DFU_SE~1.DAT",
                 "holds '~' and a digit, the form of the 8.3 short name Windows gives a long name");
         }},
        {"a character Windows maps to '_'",
         [] { return not_portable("a?.bin", "holds '?', which Windows does not allow in a file name"); }},
        {"an NTFS stream",
         [] {
             return not_portable("app.bin:hidden",
                                 "holds ':', which Windows takes for a drive or an NTFS stream");
         }},
        {"a path relative to a drive",
         [] {
             // The same rule and wording as for the stream in the case before, since the colon is
             // what the two have in common.
             return not_portable("C:app.bin", "holds ':', which Windows takes for a drive or an NTFS stream");
         }},
        {"a folder below the root",
         [] { return not_portable("dir/a.bin", "holds '/', a folder separator"); }},
        {"a device name",
         [] {
             return not_portable("COM1",
                                 "is a device name on Windows, which opens the device and writes no file");
         }},
        {"a device name with a superscript digit and an extension",
         [] {
             // The two bytes after lpt are a superscript one. Lower case, an extension and this
             // form of the digit do not keep the name from counting as a device.
             return not_portable("lpt\xc2\xb9.bin",
                                 "is a device name on Windows, which opens the device and writes no file");
         }},
        {"a control character",
         [] { return not_portable("a\x1b.bin", "holds a control character", "a\\x1b.bin"); }},
        {"a right-to-left override",
         [] {
             // When the override is obeyed, the letters nib.exe show as exe.bin, so the extension
             // a person sees is not the one the file has.
             return not_portable(
                 // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
                 "\xe2\x80\xaenib.exe",
                 "holds the bidirectional control U+202E, which shows it in another order than it "
                 "is stored",
                 R"(\xe2\x80\xaenib.exe)");
         }},
        {"names alike but for a dotless i, which Windows upper-cases to I",
         [] { return one_file_on_windows("i.bin", "\xc4\xb1.bin"); }},

        {"a Unicode Path field that names another file",
         [] {
             ZipEntryPlan plan = file("slot.bin", RELEASE_1);
             // The CRC in the field matches slot.bin, so a reader that honours the field would
             // replace the name with evil.bin. It sits 46 + 8 bytes into the central entry; the
             // next case has it in the local header, at 30 + 8.
             plan.central_extra = unicode_path_field("slot.bin", "evil.bin");
             return one(plan, [](const WrittenEntry& w) {
                 return at(central_of(w) + 46 + 8) +
                        "Unicode Path field in the central directory entry that names another name than "
                        "'slot.bin'";
             });
         }},
        {"a Unicode Path field in the local header that names another file",
         [] {
             ZipEntryPlan plan = file("slot.bin", RELEASE_1);
             plan.local_extra = unicode_path_field("slot.bin", "evil.bin");
             return one(plan, [](const WrittenEntry&) {
                 return at(30 + 8) +
                        "Unicode Path field in the local header that names another name than 'slot.bin'";
             });
         }},

        // Extra fields that some reader takes a file type, name or size from.
        {"an extra field that carries external attributes into the local header",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // The finding is about the kind of the field, not its content, and points at the
             // field's start: 30 fixed bytes of the local header and the 5 letters of the name.
             // The s suffix keeps the zero bytes.
             plan.local_extra = extra_field(0x6c78, "\4\0\0\xff\xa1"s);
             return one(plan, [](const WrittenEntry&) {
                 return at(30 + 5) +
                        "extra field 0x6c78 in the local header, of a kind that readers may take a "
                        "file type, name or size from";
             });
         }},
        {"a PKWARE Unix extra field, which may hold a link target",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             plan.central_extra = extra_field(0x000d, std::string(12, '\0') + "/etc");
             return one(plan, [](const WrittenEntry& w) {
                 return at(central_of(w) + 46 + 5) +
                        "extra field 0x000d in the central directory entry, of a kind "
                        "that readers may take a file type, name or size from";
             });
         }},
        {"two timestamp fields",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // The two fields have different times, so a reader that takes the first and one that
             // takes the last would disagree. A field is 9 bytes long, 4 of header and 5 of data,
             // and the finding is at the second.
             plan.central_extra = extra_field(0x5455, "\1\0\0\0\0"s) + extra_field(0x5455, "\1\1\1\1\1"s);
             return one(plan, [](const WrittenEntry& w) {
                 return at(central_of(w) + 46 + 5 + 9) +
                        "second extra field 0x5455 in the central directory entry";
             });
         }},
        {"an extra field cut off",
         [] {
             ZipEntryPlan plan = file("a.bin", RELEASE_1);
             // The whole field is 9 bytes long. Cut to 7, its header still promises 5 bytes of
             // data where 3 are left.
             plan.central_extra = extra_field(0x5455, "\1\0\0\0\0"s).substr(0, 7);
             return one(plan, [](const WrittenEntry& w) {
                 return at(central_of(w) + 46 + 5) + "extra field of the central directory entry cut off";
             });
         }},
    };
}

// GoogleTest finds this function through the namespace of its argument. Without it, the parameter
// of a failing test would be printed as the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.what;
}

class ZipLayoutHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ZipLayoutHostile, EachArchiveThatReadersCouldReadTwoWaysEndsInItsFinding) {
    // The whole text is compared, offset included, so a refusal for another reason or at another
    // place fails as well. An archive that is accepted shows up as the word passes.
    const Hostile h = GetParam().build();
    EXPECT_EQ(finding_of(h.bytes), h.finding) << GetParam().what;
}

// Without the naming function the cases would be numbered, and inserting one would shift the
// numbers that a test filter refers to.
INSTANTIATE_TEST_SUITE_P(Archives, ZipLayoutHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return test::case_name(info.param.what);
                         });

#ifndef _WIN32
// The table stands on what real readers do: for each main family, the
// readers are shown to read the hostile archive in more than one way, and
// the reader here refuses it.
class ZipLayoutReaders : public ::testing::Test {
protected:
    // Writes the archive for the outside tools and checks that the reader here refuses it, so the
    // tests can go on to what the others do. The check is an EXPECT, so a test continues after it
    // fails.
    std::string write(const std::string& name, const std::string& bytes) {
        test::write_text(dir / name, bytes);
        EXPECT_NE(finding_of(bytes), "passes") << name;
        return dir / name;
    }
    // Runs in the test's folder, which lets the commands use bare archive names and extract into
    // folders beside them.
    test::RunResult sh(const std::string& command) { return run_program("sh", {"-c", command}, dir.path()); }
    // The script finds the opened archive as z. No shell is in between, so it may hold quotes of
    // either kind, unlike the writer script above.
    test::RunResult python(const std::string& script, const std::string& archive) {
        return run_program(
            "/usr/bin/python3",
            {"-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n" + script, archive}, dir.path());
    }
    TempDir dir;
};

TEST_F(ZipLayoutReaders, ASecondDirectoryInTheCommentIsARollbackForEveryExtractorButLibzip) {
    const std::string path = write("rollback.zip", second_directory_in_comment().bytes);
    // unzip, Python and bsdtar go by the last end record, the one in the comment, and so give
    // release 1. bsdtar prints the data of whatever it lists, so an equal output also means that
    // it saw a single entry.
    EXPECT_EQ(sh("unzip -p rollback.zip slot.bin").out, RELEASE_1);
    EXPECT_EQ(python("sys.stdout.buffer.write(z.read('slot.bin'))", path).out, RELEASE_1);
    EXPECT_EQ(sh("bsdtar -xOf rollback.zip").out, RELEASE_1);
    // libzip, reading it alone, takes the other one.
    const std::vector<std::uint8_t> bytes = test::read_bytes(path);
    const MemoryRandomAccess file(bytes);
    // This reader opens an archive that read_zip_layout refuses, which is what makes the
    // difference visible. It goes through file, and file through bytes, so they are declared in
    // the order in which they depend on each other.
    const std::unique_ptr<PackageReader> reader = open_lenient_package_reader(file, path);
    ASSERT_EQ(reader->entries().size(), 1u);
    std::vector<std::uint8_t> data;
    // Entry 0 is the only one, as asserted above, and 1 << 20 is far more than the 616 bytes
    // expected.
    reader->read(0, 1 << 20, &data);
    EXPECT_EQ(std::string(data.begin(), data.end()), RELEASE_2);
}

TEST_F(ZipLayoutReaders, AHiddenLocalEntryIsExtractedFromAPipeAndNotFromTheFile) {
    for (int position = 0; position < 3; ++position) {
        const std::string path = write("hidden.zip", hidden_entry(position).bytes);
        EXPECT_EQ(sh("unzip -Z1 hidden.zip").out, "slot.bin\nother.bin\n") << position;
        EXPECT_EQ(sh("unzip -p hidden.zip slot.bin").out, RELEASE_1) << position;
        // bsdtar writes the data of the entries one after the other, so release 2 is searched for
        // in the whole output and not compared with it.
        EXPECT_NE(sh("cat hidden.zip | bsdtar -xOf -").out.find(RELEASE_2), std::string::npos) << position;
        const auto from_file = test::libarchive_read_file(path);
        // The text is a temporary that lives until the end of this statement, which is long enough
        // for the view handed to the call.
        const auto from_pipe = test::libarchive_read_stream(view_of(test::read_text(path)));
        EXPECT_EQ(from_file.entries.size(), 2u) << position;
        // Read as a stream, the archive has one entry more, whether the hidden one comes first, in
        // the middle or last.
        EXPECT_EQ(from_pipe.entries.size(), 3u) << position;
    }
}

TEST_F(ZipLayoutReaders, ADeflatedStreamThatEndsEarlyHidesAnEntryFromTheFileReaders) {
    const std::string bytes = early_end().bytes;
    write("early.zip", bytes);
    EXPECT_EQ(sh("unzip -Z1 early.zip").out, "slot.bin\n");
    EXPECT_EQ(sh("unzip -p early.zip slot.bin").out, RELEASE_1);
    const auto from_pipe = test::libarchive_read_stream(view_of(bytes));
    // At least two, because entry 1 is looked at next. What the stream reader makes of the bytes
    // behind the planted entry is left open.
    ASSERT_GE(from_pipe.entries.size(), 2u) << from_pipe.error;
    EXPECT_EQ(from_pipe.entries[1].name, "evil.bin");
}

TEST_F(ZipLayoutReaders, ACp437NameAndItsUtf8TwinAreOneNameToPythonAndTwoToUnzip) {
    // The first name goes without the UTF-8 flag and the second with it, so a reader that follows
    // the flag decodes them differently. One is the CP437 byte for Ä, the other its UTF-8 form.
    Pair p = pair_of(file("\x8e.bin", RELEASE_1), with_flags(file("\xc3\x84.bin", RELEASE_2), 0x0800));
    p.zip.finish({p.a.central, p.b.central});
    const std::string path = write("twins.zip", p.zip.bytes());
    // Python decodes the unflagged name as CP437: both are "Ä.bin", and
    // reading that name gives one of the two images.
    EXPECT_EQ(python("n = z.namelist(); print(len(n), len(set(n)), n[0] == 'Ä.bin')", path).out,
              "2 1 True\n");
    // unzip takes the bytes as they are: two names.
    const auto listed = sh("unzip -Z1 twins.zip");
    EXPECT_EQ(listed.out, "\x8e.bin\n\xc3\x84.bin\n");
}

TEST_F(ZipLayoutReaders, ADecomposedNameIsComposedByLibarchiveAndKeptByUnzipAndPython) {
    // The expected finding is left empty, since this test needs the archive's bytes alone; write()
    // still checks that there is a finding.
    const Hostile h =
        one(with_flags(file("A\xcc\x88.bin", RELEASE_1), 0x0800), [](const WrittenEntry&) { return ""; });
    const std::string path = write("decomposed.zip", h.bytes);
    EXPECT_EQ(sh("unzip -Z1 decomposed.zip").out, "A\xcc\x88.bin\n");
    // The doubled backslash reaches Python as an escape, so the script itself stays ASCII and its
    // meaning does not depend on the locale.
    EXPECT_EQ(python("print(z.namelist()[0] == 'A\\u0308.bin')", path).out, "True\n");
    const auto read = test::libarchive_read_file(path);
    ASSERT_EQ(read.entries.size(), 1u) << read.error;
    EXPECT_EQ(read.entries[0].name, "\xc3\x84.bin");
}

TEST_F(ZipLayoutReaders, BytesAfterADeflateStreamFailLibarchiveWhileUnzipAndPythonExtract) {
    ZipEntryPlan plan = file("slot.bin", RELEASE_1);
    plan.data = test::deflate_raw(RELEASE_1) + "hidden";
    const Hostile h = one(plan, [](const WrittenEntry&) { return ""; });
    const std::string path = write("trailing.zip", h.bytes);
    EXPECT_EQ(sh("unzip -p trailing.zip slot.bin").out, RELEASE_1);
    EXPECT_EQ(python("sys.stdout.buffer.write(z.read('slot.bin'))", path).out, RELEASE_1);
    // From the file and as a stream alike, libarchive reports an error for data that the two tools
    // above handed out in full.
    EXPECT_NE(test::libarchive_read_file(path).error, "");
    EXPECT_NE(test::libarchive_read_stream(view_of(h.bytes)).error, "");
}

TEST_F(ZipLayoutReaders, ASetuidModeThatAnyoneMayWriteIsKeptByUnzipAndBsdtar) {
    // Only the bytes are used, so the texts for the finding can be empty.
    write("setuid.zip", unix_mode(0104777, "", "")().bytes);
    ASSERT_EQ(
        sh("mkdir unzip bsdtar && unzip -q setuid.zip -d unzip && bsdtar -xf setuid.zip -C bsdtar").status,
        0);
    namespace fs = std::filesystem;
    // perms::all is 0777, so masking with it leaves the setuid bit out of this check: it asks
    // whether the others' right to write came through.
    EXPECT_EQ(fs::status(dir / "unzip/a.bin").permissions() & fs::perms::all, fs::perms::all);
    // bsdtar keeps every bit for root, and leaves out what the umask masks for others.
    const fs::perms bsdtar = fs::status(dir / "bsdtar/a.bin").permissions();
    const fs::perms setuid_all = fs::perms::all | fs::perms::set_uid;
    if (sh("id -u").out == "0\n") {
        EXPECT_EQ(bsdtar & setuid_all, setuid_all);
    }
    EXPECT_EQ(test::read_text(dir / "unzip/a.bin"), RELEASE_1);
}

TEST_F(ZipLayoutReaders, ALinkByItsModeIsALinkToUnzipAndBsdtarAndAFileToPython) {
    const Hostile link = one(with_mode(stored("slot.bin", "/etc/passwd"), 0x031E, 0120777u << 16),
                             [](const WrittenEntry&) { return ""; });
    const std::string path = write("link.zip", link.bytes);
    // The same archive is extracted three times under the same name, so each tool gets a folder of
    // its own. The one for Python is made here too and filled in the next step.
    ASSERT_EQ(
        sh("mkdir unzip bsdtar python && unzip -q link.zip -d unzip && bsdtar -xf link.zip -C bsdtar").status,
        0);
    ASSERT_EQ(python("z.extractall('python')", path).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "unzip/slot.bin"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "bsdtar/slot.bin"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "python/slot.bin"));
    // Python takes no notice of the mode and writes the link's target as the content of a plain
    // file.
    EXPECT_EQ(test::read_text(dir / "python/slot.bin"), "/etc/passwd");
}

#endif

// A file of pieces at given offsets and zeros between them, of any size, that
// keeps the largest single read it served.
class SparseFile : public RandomAccess {
public:
    // Just the size is kept, with no memory behind it, so a file of over 4 GiB costs no more than
    // its pieces.
    explicit SparseFile(std::uint64_t size) : size_(size) {}
    // Pieces are copied in the order they were placed, so where two overlap the later one wins.
    void place(std::uint64_t offset, std::string bytes) { pieces_.emplace_back(offset, std::move(bytes)); }
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        // A read past the stated end fails the test and returns with the buffer untouched. The
        // assertion may be used here because the function returns void.
        ASSERT_LE(offset + buffer.size(), size_);
        largest_read = std::max<std::uint64_t>(largest_read, buffer.size());
        std::memset(buffer.data(), 0, buffer.size());
        for (const auto& [at, bytes] : pieces_) {
            // The overlap of the piece and the read. For a piece of 10 bytes at 100 and a read of
            // 8 at 105, from is 105 and to is 110, so 5 bytes land at the start of the buffer.
            // Without an overlap from is not below to and the loop does not run.
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + bytes.size(), offset + buffer.size());
            for (std::uint64_t i = from; i < to; ++i)
                buffer[i - offset] = static_cast<std::uint8_t>(bytes[i - at]);
        }
    }
    // Mutable, as read_at is const in the interface and still has to record what it served.
    mutable std::uint64_t largest_read = 0;

private:
    std::uint64_t size_;
    std::vector<std::pair<std::uint64_t, std::string>> pieces_;
};

// The CRC-32 of `count` zero bytes, without a pass over them.
std::uint32_t crc_of_zeros(std::uint64_t count) {
    // zlib can give the CRC of two joined pieces from their CRCs and the length of the second, so
    // this block of 1 MiB is summed once and then appended as often as needed. For 4 GiB and 7
    // bytes that is 4096 turns, and the last line takes in the 7 bytes left. A count of 0 gives 0.
    const std::vector<Bytef> block(1 << 20);
    const uLong of_block = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uLong crc = 0;
    for (; count >= block.size(); count -= block.size())
        crc = crc32_combine(crc, of_block, static_cast<z_off_t>(block.size()));
    return static_cast<std::uint32_t>(crc32(crc, block.data(), static_cast<uInt>(count)));
}

// An entry of over 4 GiB and one behind it: sizes and offsets in ZIP64
// fields, the end records with their all-ones placeholders. The data is read
// through, and no read is larger than the end record's search window.
TEST(ZipLayoutReading, EntriesPast4GiBAreReadThroughZip64FieldsInSmallPieces) {
    // 4294967303, which is 8 more than the largest value a 32-bit field can hold, so the sizes
    // have to go into a ZIP64 field.
    const std::uint64_t big = (std::uint64_t{4} << 30) + 7;
    const std::uint32_t big_crc = crc_of_zeros(big);
    std::string head;
    put32(head, 0x04034b50);
    // Version 4.5, which ZIP64 calls for, then flags, method, time and date. The date 0x21 is the
    // first of January 1980, where the format's calendar begins.
    for (std::uint16_t field : {45, 0, 0, 0, 0x21})
        put16(head, field);
    put32(head, big_crc);
    put32(head, 0xFFFFFFFF);
    put32(head, 0xFFFFFFFF);
    // The lengths of the name and the extra field: 7 letters, and 20 bytes made of a header of 4
    // and two sizes of 8. They have to match what is appended below.
    put16(head, 7);
    put16(head, 20);
    head += "big.bin";
    std::string sizes;
    put64(sizes, big);
    put64(sizes, big);
    head += extra_field(0x0001, sizes);
    // The header comes to 30 + 7 + 20 = 57 bytes, so the second entry starts at 4294967360. The
    // data in between is not placed anywhere: SparseFile answers with zeros, which is why the CRC
    // above is one of zeros.
    const std::uint64_t second_at = head.size() + big;

    ZipBytes small;
    // Built at offset 0 of its own buffer. The local bytes can be moved as they are, but the
    // central record has to learn its true place. That is past 4 GiB, so it goes into a ZIP64
    // field whose one value is the offset, as the sizes still fit in 32 bits.
    CentralRecord second = small.add(stored("small.bin", "hello")).central;
    std::string offset;
    put64(offset, second_at);
    second.local_offset = 0xFFFFFFFF;
    second.extra = extra_field(0x0001, offset);
    CentralRecord first;
    first.version_needed = 45;
    first.method = 0;
    first.crc = big_crc;
    first.compressed_size = first.uncompressed_size = 0xFFFFFFFF;
    first.name = "big.bin";
    first.extra = extra_field(0x0001, sizes);

    const std::uint64_t directory_at = second_at + small.size();
    ZipBytes tail;
    // This buffer starts at 0 as well, so only the directory's size is taken from it, and its
    // offset in the file is directory_at. The size is 73 bytes for big.bin with its 20 bytes of
    // extra field and 67 for small.bin with its 12, together 140.
    const auto directory = tail.add_directory({first, second});
    test::Zip64EndRecord end64;
    end64.disk_entries = end64.entries = 2;
    end64.directory_offset = directory_at;
    end64.directory_size = directory.size;
    tail.add_zip64_end(end64);
    tail.add_zip64_locator({0, directory_at + directory.size, 1});
    EndRecord end;
    end.disk_entries = end.entries = 2;
    end.directory_size = static_cast<std::uint32_t>(directory.size);
    // The placeholder stands in the offset alone. The counts and the size fit their fields and are
    // stated as they are, so the reader has to combine both records.
    end.directory_offset = 0xFFFFFFFF;
    tail.add_end(end);

    // The pieces have to be placed at the offsets that the records state; the file ends with the
    // tail, so the end record is found where it belongs.
    SparseFile sparse(directory_at + tail.size());
    sparse.place(0, head);
    sparse.place(second_at, small.bytes());
    sparse.place(directory_at, tail.bytes());
    const auto result = read_zip_layout(sparse);
    ASSERT_FALSE(result.finding) << result.finding->text();
    const auto& entries = result.layout->entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].uncompressed_size, big);
    EXPECT_EQ(entries[0].data_offset, head.size());
    EXPECT_EQ(entries[1].local_header_offset, second_at);
    // The fixed local header of 30 bytes and the 9 letters of small.bin.
    EXPECT_EQ(entries[1].data_offset, second_at + 30 + 9);
    EXPECT_EQ(result.layout->central_directory_offset, directory_at);
    EXPECT_EQ(result.layout->zip64_end_offset, directory_at + directory.size);
    // The end record of 22 bytes may have a comment of up to 65535, so the search for it reads up
    // to 65557 bytes at once. No other read may exceed that, however large the entry.
    EXPECT_LE(sparse.largest_read, 22u + 0xFFFF);
}

// Entries whose end only their data tells (descriptors) are read through in
// pieces: the reads stay small whatever the entries' sizes.
TEST(ZipLayoutReading, EntriesWithDescriptorsAreScannedInSmallPieces) {
    // 3 MiB is about 48 times the largest read allowed, so an entry read in one go would show.
    const std::string big = sample(3 << 20, 9);
    // Three ways to find where an entry ends: the deflate stream, the signature behind stored
    // data, and the size in the local header. The plans are made before the variable below hides
    // file().
    const std::string bytes = test::zip_of(
        {with_descriptor(file("a.bin", big)), with_descriptor(stored("b.bin", big)), file("c.bin", big)});
    SparseFile file(bytes.size());
    file.place(0, bytes);
    const auto result = read_zip_layout(file);
    ASSERT_FALSE(result.finding) << result.finding->text();
    EXPECT_LE(file.largest_read, 22u + 0xFFFF);
}

// Bytes in memory that keep the lowest offset read, but for the search for
// the end record, which reads the file's tail.
class WatchedBytes : public MemoryRandomAccess {
public:
    // Views the string without copying it, so the string has to outlive this object.
    explicit WatchedBytes(const std::string& bytes) : MemoryRandomAccess(view_of(bytes)) {}
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        // A read that ends exactly at the end of the file is taken for the search and not counted.
        // In a small archive that window reaches back over the local headers, so counting it would
        // make the check below fail without cause.
        if (offset + buffer.size() != size()) lowest_read = std::min(lowest_read, offset);
        MemoryRandomAccess::read_at(offset, buffer);
    }
    // Starts at the largest value, so the first read that counts replaces it. If none does, the
    // check that it is not below the directory still holds.
    mutable std::uint64_t lowest_read = ~std::uint64_t{0};
};

// A stated size above its entry's limit is refused from the central
// directory alone: no local header is read, no byte inflated. The bomb is
// 4 MB of deflated zeros that state their true size, 4.1 GB.
TEST(ZipLayoutReading, AStatedSizeAboveItsLimitIsRefusedBeforeAnyDataIsRead) {
    // The reader asks for the limit by the entry's name: 116 bytes for small.bin and 1 MiB for the
    // others.
    const auto limit = [](std::string_view name) -> std::uint64_t {
        return name == "small.bin" ? 116 : 1 << 20;
    };
    ZipEntryPlan bomb = file("big.bin", "");
    bomb.data = test::deflated_zeros(4'100'000'000);
    // The plan's content is empty and its data is given directly, so the size and the CRC have to
    // be stated by hand. Both are meant to be true, which leaves the limit as the ground for
    // refusal. The size would still fit in 32 bits; with zip64 it is read from the extra field all
    // the same.
    bomb.stated_size = 4'100'000'000;
    bomb.stated_crc = test::zip_crc32_of_zeros(4'100'000'000);
    bomb.zip64 = true;
    struct Case {
        const char* what;
        std::vector<ZipEntryPlan> entries;
        std::string finding;  // of the second entry; empty: passes
    };
    // 116 bytes pass and 117 do not, so an entry may reach its limit but not exceed it. The
    // refused entry comes second in both failing cases, which lets one expression below compute
    // its place.
    const Case cases[] = {
        {"every entry at its limit",
         {file("a.bin", std::string(1 << 20, 'a')), file("small.bin", std::string(116, 's'))},
         ""},
        {"a byte past the limit",
         {file("a.bin", "a"), file("small.bin", std::string(117, 's'))},
         "entry 'small.bin' states 117 bytes, more than the 116 it may hold"},
        {"a deflate bomb behind a plain entry",
         {file("a.bin", "a"), bomb},
         "entry 'big.bin' states 4100000000 bytes, more than the 1048576 it may hold"},
    };
    for (const Case& c : cases) {
        const std::string bytes = test::zip_of(c.entries);
        const WatchedBytes watched(bytes);
        const auto result = read_zip_layout(watched, limit);
        // An archive that passes has its local headers and data read, so the check on the lowest
        // offset does not apply to it.
        if (c.finding.empty()) {
            EXPECT_FALSE(result.finding) << c.what << ": " << result.finding->text();
            continue;
        }
        ASSERT_TRUE(result.finding) << c.what;
        // The end record's word for where the central directory starts.
        const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 22;
        // Four little-endian bytes. The highest one is widened before the shift, because a value
        // of 128 or more would otherwise reach the sign bit of an int.
        const std::uint64_t directory = end[16] | end[17] << 8 | end[18] << 16 | std::uint64_t{end[19]} << 24;
        // The second central entry, behind the first one's 46 bytes and name.
        EXPECT_EQ(result.finding->text(), at(directory + 46 + c.entries[0].name.size()) + c.finding)
            << c.what;
        // Apart from the search window, nothing below the directory was read, which rules out a
        // look at local headers or data before the refusal.
        EXPECT_GE(watched.lowest_read, directory) << c.what;
    }
}

TEST(ZipLayoutReading, AFileThatShrankUnderTheReaderIsAnErrorNotAFinding) {
    TempDir dir;
    const std::string bytes = test::zip_of({file("a.bin", RELEASE_1)});
    test::write_text(dir / "a.zip", bytes);
    const OpenedFile opened = open_regular_file(dir / "a.zip");
    // Claims 100 bytes more than the file has, as if it had been cut after its size was taken.
    // Reads near the stated end then get fewer bytes than they ask for.
    const FdRandomAccess stale(opened.fd.get(), opened.size + 100, dir / "a.zip");
    // A finding would blame the archive for what is a failure to read it, so the reader has to
    // throw here. A normal return fails the test, whatever the result holds.
    try {
        read_zip_layout(stale);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), dir / "a.zip: the file shrank while it was read");
    }
}

}  // namespace
}  // namespace vorlax
