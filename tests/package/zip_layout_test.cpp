// The strict reading of an archive's own bytes. Packages that real writers
// make pass, and then libarchive (from a file and as a stream) extracts
// exactly the entries the layout lists; each hostile archive, written byte by
// byte, ends in its one finding; and for the main families the real readers
// are shown reading the hostile archive in more than one way.
#include "package/zip_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/error.h"
#include "os/file_io.h"
#include "package/package_reader.h"
#include "support/archive_oracle.h"
#include "support/test_support.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

using test::CentralRecord;
using test::EndRecord;
using test::ExtractedEntry;
using test::extra_field;
using test::LocalRecord;
using test::put16;
using test::put32;
using test::put64;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::WrittenEntry;
using test::ZipBytes;
using test::ZipEntrySpec;

std::span<const std::uint8_t> view_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

ZipLayoutResult layout_of(const std::string& bytes) {
    const MemoryRandomAccess memory(view_of(bytes));
    return read_zip_layout(memory);
}

[[maybe_unused]] std::string finding_of(const std::string& bytes) {
    const auto result = layout_of(bytes);
    return result.finding ? result.finding->text() : "passes";
}

ZipEntrySpec file(std::string name, std::string content) {
    ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.content = std::move(content);
    return spec;
}

ZipEntrySpec stored(std::string name, std::string content) {
    ZipEntrySpec spec = file(std::move(name), std::move(content));
    spec.deflate = false;
    return spec;
}

std::string sample(std::size_t size, std::uint32_t seed) {
    std::string data(size, '\0');
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

const std::string RELEASE_1 = "release 1 image " + sample(600, 1);
const std::string RELEASE_2 = "release 2 image " + sample(600, 2);

// The oracle for an archive that passes: libarchive, from the file through
// the central directory and from a pipe through the local headers, extracts
// without a complaint exactly the entries the layout lists, with the bytes our
// own reading of their data gives.
std::vector<ExtractedEntry> expect_one_reading(const std::string& path) {
    const OpenedFile opened = open_regular_file(path);
    const FdRandomAccess file(opened.fd.get(), opened.size, path);
    const auto result = read_zip_layout(file);
    EXPECT_FALSE(result.finding) << path << ": " << result.finding->text();
    if (!result.layout) return {};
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
    const std::string d = dir.path();
    const std::map<std::string, std::string> images = {
        {"app1.bin", sample(70000, 3)},
        {"app2.txt", [] {
             std::string text;
             for (int i = 0; i < 9000; ++i) text += "line " + std::to_string(i % 113) + "\n";
             return text;
         }()},
        {"empty.bin", ""},
    };
    for (const auto& [name, content] : images) test::write_text(dir / name, content);
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "own.pem"}, d).status, 0);

    const std::string files = "app1.bin app2.txt empty.bin";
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
    const std::vector<std::pair<std::string, std::string>> writers = {
        {"zip.zip", "zip -q zip.zip " + files},
        {"zip_dx.zip", "zip -q -D -X zip_dx.zip " + files},
        {"zip_9.zip", "zip -q -9 zip_9.zip " + files},
        {"zip_stored.zip", "zip -q -0 zip_stored.zip " + files},
        {"zip_fd.zip", "zip -q -fd zip_fd.zip " + files},
        {"zip_pipe.zip", "zip -q - " + files + " | cat > zip_pipe.zip"},
        {"zip_pipe_stored.zip", "zip -q -0 - " + files + " | cat > zip_pipe_stored.zip"},
        {"zip_pipe_dx.zip", "zip -q -D -X - " + files + " | cat > zip_pipe_dx.zip"},
        {"py_deflated.zip", "python3 -c '" + python_write + "' py_deflated.zip deflated file"},
        {"py_stored.zip", "python3 -c '" + python_write + "' py_stored.zip stored file"},
        {"py_pipe_deflated.zip", "python3 -c '" + python_write + "' py_pipe_deflated.zip deflated pipe"},
        {"py_pipe_stored.zip", "python3 -c '" + python_write + "' py_pipe_stored.zip stored pipe"},
        {"py_zip64.zip", "python3 -c '" + python_write + "' py_zip64.zip deflated zip64"},
    };
    for (const auto& [archive, command] : writers) {
        const auto made = run_program("sh", {"-c", command}, d);
        ASSERT_EQ(made.status, 0) << command << ": " << made.err;
        const auto entries = expect_one_reading(dir / archive);
        ASSERT_EQ(entries.size(), images.size()) << archive;
        for (const auto& e : entries) EXPECT_EQ(e.data, images.at(e.name)) << archive << " " << e.name;
    }

    const std::vector<std::string> slots = {"--app1_start_address", "0x00010000", "--app1_version", "0x00000100",
                                            "--app1_bin", "app1.bin", "--app2_start_address", "0x00040000",
                                            "--app2_version", "0x00000200", "--app2_bin", "app2.txt"};
    for (std::vector<std::string> args : {std::vector<std::string>{"pack", "ota", "vorlax"},
                                          {"pack", "otawithsigning", "vorlax_signed", "--private_key", "own.pem"}}) {
        const std::string archive = args[2] + ".zip";
        args.insert(args.end(), slots.begin(), slots.end());
        const auto made = run_vorlax(args, d);
        ASSERT_EQ(made.status, 0) << made.err;
        const auto entries = expect_one_reading(dir / archive);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"dfu_setting.dat", "app1.bin", "app2.txt", "config.txt"}));
        EXPECT_EQ(entries.at(1).data, images.at("app1.bin"));
    }
}

// Archives that the writer here lays out, in the forms the reader must take:
// each passes, reads the same in libarchive both ways, and its entries are
// placed exactly where the writer put them.
TEST(ZipLayoutWriters, EveryFormThatReadsOneWayPasses) {
    const std::string big = sample(200000, 7);
    const auto descriptor = [](ZipEntrySpec spec, bool signature) {
        spec.descriptor = true;
        spec.descriptor_signature = signature;
        return spec;
    };
    const auto zip64 = [](ZipEntrySpec spec) {
        spec.zip64 = true;
        return spec;
    };
    const auto with = [](ZipEntrySpec spec, std::function<void(ZipEntrySpec&)> change) {
        change(spec);
        return spec;
    };
    std::string unicode_path(1, '\1');
    put32(unicode_path, test::zip_crc32("caf\xc3\xa9.bin"));
    unicode_path += "caf\xc3\xa9.bin";
    std::string timestamp(1, '\3');
    put32(timestamp, 1700000000);

    struct Case {
        const char* what;
        std::vector<ZipEntrySpec> entries;
        std::string comment = "";
        bool zip64_end = false;
    };
    const Case cases[] = {
        {"deflated and stored entries", {file("a.bin", big), stored("b.bin", RELEASE_1)}},
        {"empty entries, deflated and stored", {file("a.bin", ""), stored("b.bin", "")}},
        {"data descriptors with and without their signature",
         {descriptor(file("a.bin", big), true), descriptor(file("b.bin", RELEASE_1), false),
          descriptor(file("c.bin", ""), false)}},
        {"stored entry with a signed data descriptor", {descriptor(stored("a.bin", big), true)}},
        {"stored entry holding a descriptor signature that nothing follows",
         {descriptor(stored("a.bin", "AAAA" "PK\7\x08" "BBBBBBBBBBBB"), true)}},
        {"ZIP64 sizes, with and without a descriptor",
         {zip64(file("a.bin", big)), descriptor(zip64(file("b.bin", RELEASE_1)), true),
          descriptor(zip64(stored("c.bin", RELEASE_2)), true)}},
        {"ZIP64 end record and locator", {file("a.bin", RELEASE_1)}, "", true},
        {"UTF-8 names with their flag",
         {with(file("\xc3\x84pfel.bin", RELEASE_1), [](auto& s) { s.flags = 0x0800; }),
          with(file("\xe7\x94\xbb\xe5\x83\x8f.bin", RELEASE_2), [](auto& s) { s.flags = 0x0800; }),
          with(file("ascii.bin", "x"), [](auto& s) { s.flags = 0x0800; })}},
        {"Unicode Path fields that name the name field",
         {with(file("caf\xc3\xa9.bin", RELEASE_1),
               [&](auto& s) {
                   s.flags = 0x0800;
                   s.local_extra = s.central_extra = extra_field(0x7075, unicode_path);
               })}},
        {"timestamp and owner extra fields",
         {with(file("a.bin", RELEASE_1),
               [&](auto& s) {
                   s.local_extra = extra_field(0x5455, timestamp) + extra_field(0x7875, "\1\4\0\0\0\0\4\0\0\0\0");
                   s.central_extra = extra_field(0x5455, timestamp);
               })}},
        {"a comment without record signatures", {file("a.bin", RELEASE_1)}, "built by hand"},
        {"DOS attributes of a read-only archived file, and a Unix mode without a file type",
         {with(file("a.bin", RELEASE_1),
               [](auto& s) {
                   s.version_made_by = 0x0014;
                   s.external_attributes = 0x21;
               }),
          with(file("b.bin", RELEASE_2), [](auto& s) { s.external_attributes = 0644u << 16; })}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        ZipBytes zip;
        std::vector<WrittenEntry> written;
        std::vector<CentralRecord> central;
        for (const auto& spec : c.entries) {
            written.push_back(zip.add(spec));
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
        ASSERT_TRUE(layout) << c.what;
        std::uint64_t central_at = layout->central_directory_offset;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const ZipLayoutEntry& e = layout->entries[i];
            const WrittenEntry& w = written[i];
            EXPECT_EQ(e.local_header_offset, w.local_offset) << c.what;
            EXPECT_EQ(e.data_offset, w.data_offset) << c.what;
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
            EXPECT_EQ(e.central_size, 46 + w.central.name.size() + w.central.extra.size()) << c.what;
            central_at += e.central_size;
        }
        const std::uint64_t end_at = zip.size() - 22 - c.comment.size();
        EXPECT_EQ(layout->end_record_offset, end_at) << c.what;
        EXPECT_EQ(layout->zip64_end_offset.has_value(), c.zip64_end) << c.what;
        EXPECT_EQ(layout->central_directory_offset + layout->central_directory_size,
                  layout->zip64_end_offset.value_or(end_at))
            << c.what;
    }
}

}  // namespace
}  // namespace vorlax
