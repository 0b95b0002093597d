/*
 * Checks that inspecting OTA packages, OTA settings records and boot settings records reports the
 * right result for each kind of damage or option. A suite setup packs images, keys and records
 * into one temporary folder; tests then take a package apart, change one thing, have it zipped
 * again and compare the named checks with what that change should cause. Some tests call inspect()
 * directly, others run the vorlax command and compare its streams, JSON and exit status. The tests
 * share the folder, so they write their own files beside the setup's and must leave those as they
 * are, because other tests read them back.
 */
#include "inspect/inspect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/hex_text.h"
#include "base/printable_text.h"
#include "crc/crc32_2.h"
#include "inspect/inspect_report.h"
#include "inspect/package_checks.h"
#include "inspect/record_checks.h"
#include "keys/signing.h"
#include "records/bootsetting.h"
#include "records/record_writer.h"
#include "support/test_support.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::read_text;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_bytes;
using test::write_text;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// Root of the source tree, fixed at compile time. The default key, the fixture key and the
// firmware fixtures are read from below it, so the tree must still be there when the tests run.
const std::string SOURCE_DIR = VORLAX_SOURCE_DIR;

// Gathers the names in a set, so comparing it with a literal set asserts both ways: a missing
// check and an unexpected one each break the equality. Order and repeats are lost, so tests that
// care for the order walk inspection.checks themselves.
std::set<std::string> with_result(const Inspection& inspection, CheckResult result) {
    std::set<std::string> names;
    for (const Check& c : inspection.checks) {
        if (c.result == result) names.insert(c.check);
    }
    return names;
}

// Returns a reference into `inspection`, which must outlive its use; callers that pass a temporary
// either read from it within the same expression or copy the Check. An absent name throws, so a
// check that was never made cannot pass for one with a harmless result.
const Check& check_named(const Inspection& inspection, const std::string& name) {
    const auto found = std::find_if(inspection.checks.begin(), inspection.checks.end(),
                                    [&](const Check& c) { return c.check == name; });
    if (found == inspection.checks.end()) throw std::runtime_error("no check " + name);
    return *found;
}

// Stores the CRC of everything after the first word in it, as every record holds.
void reseal(Bytes& record) {
    // The sum runs over the bytes from offset 4 on as they stand now, so a change to the record
    // must come before this call. For a 116-byte record that is 112 bytes. A change to the first
    // word itself would be overwritten here.
    put_le32(record.data(), CRC32_2().from_array(std::span(record).subspan(4)));
}

// Sample firmware that neither compresses away nor repeats.
Bytes sample_image(std::size_t size, std::uint32_t seed) {
    return test::pseudo_random_bytes(size, seed);
}

// Keys, images, packages and records written once by the vorlax binary for
// the whole suite, and the means to rebuild packages from their parts.
class Inspect : public ::testing::Test {
protected:
    // Both image names have ten bytes, so a test can rename an entry in
    // place to any other name of ten bytes.
    static constexpr const char* APP1 = "firstx.bin";
    static constexpr const char* APP2 = "second.bin";

    // GoogleTest runs this once before the first test of the suite. The order matters: own.pem
    // must exist before its public key is derived and before a package is signed with it, and both
    // packages must be written before they are unzipped.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        const std::string d = dir->path();
        write_bytes(path(APP1), sample_image(10240, 1));
        write_bytes(path(APP2), sample_image(4096, 2));
        // An ASSERT macro in this lambda would return from the lambda alone and let the setup go
        // on without its inputs. The exception leaves the whole setup and carries the error text
        // of the command that failed.
        const auto ok = [](const test::RunResult& r) {
            if (r.status != 0) throw std::runtime_error("fixture: " + r.err);
        };
        // The tool's runs are in this process: they make inputs, with paths in full.
        const auto made = [&](const std::vector<std::string>& args) { ok(test::run_cli_here(args)); };
        made({"keys", "generate-private-key", path("own.pem")});
        // The output name is given without a suffix: path("own") becomes own.bin, as the pack
        // commands below turn path("signed") into signed.zip. The boot settings records further
        // down are named in full.
        made({"keys", "generate-public-key", path("own"), "--private_key", path("own.pem")});
        made({"keys", "generate-public-key", path("other"), "--private_key",
              SOURCE_DIR + "/tests/fixtures/test_only_key.pem"});
        made({"keys", "generate-public-key", path("default"), "--private_key", default_key()});
        // Two more encodings of the key in own.pem, a PEM public key and a PKCS#8 private key, for
        // the rows that give one key in several forms. openssl runs inside the folder, hence the
        // bare file names.
        ok(run_program("openssl", {"ec", "-in", "own.pem", "-pubout", "-out", "own_public.pem"}, d));
        ok(run_program("openssl", {"pkcs8", "-topk8", "-nocrypt", "-in", "own.pem", "-out", "own_pkcs8.pem"},
                       d));

        // The same two images go into each package, so the packages differ only in their
        // signature. Application 1 takes 10240 (0x2800) bytes from 0x00010000 and so ends at
        // 0x00012800, below application 2's start at 0x00040000. Other tests repeat these
        // addresses and versions in their expectations, such as the edit of config.txt and the
        // device records, so a change here must be carried there.
        const std::vector<std::string> images = {
            "--app1_start_address", "0x00010000", "--app1_version", "0x00000100", "--app1_bin", path(APP1),
            "--app2_start_address", "0x00040000", "--app2_version", "0x00000200", "--app2_bin", path(APP2)};
        const auto pack = [&](std::vector<std::string> args) {
            args.insert(args.end(), images.begin(), images.end());
            made(args);
        };
        pack({"pack", "ota", path("unsigned")});
        pack({"pack", "otawithsigning", path("signed"), "--private_key", path("own.pem")});
        pack({"pack", "otawithsigning", path("default"), "--private_key", default_key()});
        // The extracted folders unsigned/ and signed/ are what parts_of reads and what the tests
        // of bare records inspect. default.zip is not extracted, so parts_of cannot be asked for
        // it.
        for (const std::string name : {"unsigned", "signed"}) {
            ok(run_program("unzip", {"-q", name + ".zip", "-d", name}, d));
        }

        // The empty third argument is the output path, which each copy fills in as element 2. An
        // argument inserted before it would need both index assignments below changed. Leaving out
        // --public_key_file gives a record whose key field stays erased.
        const std::vector<std::string> bank1 = {
            "bootsetting", "generate",        "",           "--bank1_start_address",
            "0x00010000",  "--bank1_version", "0x00000100", "--bank1_activation",
            "yes",         "--bank1_bin",     path(APP1)};
        std::vector<std::string> keyed = bank1;
        keyed[2] = path("boot.bin");
        keyed.insert(keyed.end(), {"--public_key_file", path("own.bin")});
        made(keyed);
        std::vector<std::string> keyless = bank1;
        keyless[2] = path("boot_keyless.bin");
        made(keyless);
    }

    // Drops the TempDir after the suite's last test, while the program is still running, rather
    // than at static destruction.
    static void TearDownTestSuite() { dir.reset(); }

    // Dereferences `dir`, so it works only between the suite's setup and teardown. Nothing
    // initialized at namespace scope may call it.
    static std::string path(const std::string& name) { return *dir / name; }
    static std::string default_key() { return SOURCE_DIR + "/keys/default_key.pem"; }

    // The parts of a package as vorlax wrote it, in its archive order.
    using Parts = std::vector<std::pair<std::string, Bytes>>;
    // Reads the extracted folder and not the archive. The order is relied on by position: index 0
    // is the record, 1 and 2 are the images and 3 is config.txt, and tests swap, rename, erase and
    // pop parts by these places.
    static Parts parts_of(const std::string& package) {
        Parts parts;
        for (const std::string name : {"dfu_setting.dat", APP1, APP2, "config.txt"})
            parts.emplace_back(name, read_bytes((fs::path(path(package)) / name).string()));
        return parts;
    }
    // `name` must be among the parts, since the search result is dereferenced as it is. The
    // reference holds until a part is added or removed.
    static Bytes& part(Parts& parts, const std::string& name) {
        return std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; })
            ->second;
    }

    // An archive written by Info-ZIP's zip from `parts`, in their order; a
    // name ending in "/" becomes a folder entry.
    static std::string zip_of(const Parts& parts, const std::vector<std::string>& zip_options = {}) {
        // Numbers the folder and the archive of each call, zip1 with zip1.zip, then zip2 with
        // zip2.zip. zip adds to an archive that already exists, so a name used again would mix the
        // entries of two packages. Archives of earlier calls also stay readable for the rest of
        // the suite.
        static int made = 0;
        const std::string folder = path("zip" + std::to_string(++made));
        fs::create_directory(folder);
        // -X leaves out the extra file attributes zip would otherwise add to each header. Tests
        // that patch an archive by offset count on an entry's data following its name directly.
        std::vector<std::string> args = {"-q", "-X"};
        args.insert(args.end(), zip_options.begin(), zip_options.end());
        // zip runs inside the folder, so entries get bare names such as config.txt. The archive
        // goes one level up, to stay out of the folder being packed.
        args.push_back("../zip" + std::to_string(made) + ".zip");
        // Writes each part to disk under its entry name and lists the names in the same order,
        // which becomes the order of the entries. A folder part's bytes are not used. Names must
        // be ones the file system can hold; others are put in place afterwards with renamed().
        for (const auto& [name, bytes] : parts) {
            const fs::path file = fs::path(folder) / name;
            if (name.ends_with('/'))
                fs::create_directories(file);
            else
                write_bytes(file.string(), bytes);
            args.push_back(name);
        }
        const auto r = run_program("zip", args, folder);
        if (r.status != 0) throw std::runtime_error("zip: " + r.err);
        return path("zip" + std::to_string(made) + ".zip");
    }

    // Renames an entry in place, in its local header and in the central
    // directory, to a name of the same length.
    static std::string renamed(const std::string& archive, const std::string& from, const std::string& to) {
        std::string bytes = read_text(archive);
        // Counts the replacements, as a name should occur exactly twice in the archive: once in
        // its local header and once in the central directory. A third hit would mean that entry
        // data was changed too, so any other count throws. An equal length keeps the stored name
        // lengths and offsets true, and an entry's CRC covers its data and not its name.
        std::size_t replaced = 0;
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + 1), ++replaced)
            bytes.replace(at, from.size(), to);
        if (replaced != 2 || from.size() != to.size()) throw std::runtime_error("rename of " + from);
        // The suffix is added to the given path, so the original archive stays and a nested rename
        // yields a further file. Two renames of one archive write the same file, so the first
        // result must be inspected before the second rename is made.
        std::string out = archive + ".renamed.zip";
        write_text(out, bytes);
        return out;
    }

    // `key` is a name inside the suite's folder while `file` is taken as a complete path. An empty
    // key leaves the option unset, which is different from giving an unreadable one.
    static Inspection inspect_file(const std::string& file, const std::string& key = "") {
        InspectRequest request;
        request.file = file;
        if (!key.empty()) request.public_key = path(key);
        return inspect(request);
    }

    static inline std::unique_ptr<TempDir> dir;
};

// Each row makes one change and names the full set of checks that must fail for it, so a row also
// shows that the other checks do not react. No row may give a warning.
TEST_F(Inspect, EachTamperingFailsExactlyItsCheck) {
    const auto tampered = [](const std::string& package, const std::function<void(Parts&)>& change) {
        Parts parts = parts_of(package);
        change(parts);
        return zip_of(parts);
    };
    // One bit of the record flipped, its CRC recomputed or not.
    const auto record_bit = [&](const std::string& package, std::size_t offset, bool resealed) {
        // Resealing decides which check a flipped bit reaches. Offset 12 with a fresh record CRC
        // leaves a consistent record that describes the wrong image, so app1_image alone fails;
        // without resealing, record_crc would fail as well. Offset 0 is the record CRC itself, and
        // resealing would undo that flip.
        return tampered(package, [&](Parts& p) {
            Bytes& record = part(p, "dfu_setting.dat");
            record[offset] ^= 0x10;
            if (resealed) reseal(record);
        });
    };
    struct Case {
        const char* what;
        // A function and not a path, so that an archive is built when its row runs.
        std::function<std::string()> package;
        const char* key;
        std::set<std::string> failed;
    };
    const Case cases[] = {
        {"untouched, unsigned", [] { return path("unsigned.zip"); }, "", {}},
        {"untouched, signed, right key", [] { return path("signed.zip"); }, "own.bin", {}},
        {"signed, wrong key", [] { return path("signed.zip"); }, "other.bin", {"signature"}},
        {"signed, the key of the device's boot settings record",
         [] { return path("signed.zip"); },
         "boot.bin",
         {}},
        {"rebuilt by zip, images in the other order",
         [] {
             // The result is in the order config.txt, second.bin, firstx.bin, dfu_setting.dat. The
             // row expects no failure, so neither the record's place nor the order of the images
             // may matter to the checks.
             Parts p = parts_of("signed");
             std::swap(p[1], p[2]);
             std::swap(p[0], p[3]);
             return zip_of(p);
         },
         "own.bin",
         {}},
        {"rebuilt by zip with zip64 fields", [] { return zip_of(parts_of("unsigned"), {"-fz"}); }, "", {}},
        {"one image byte",
         [&] { return tampered("unsigned", [](Parts& p) { part(p, APP1)[100] ^= 1; }); },
         "",
         {"app1_image"}},
        {"app1's CRC word, record CRC recomputed",
         [&] { return record_bit("unsigned", 12, true); },
         "",
         {"app1_image"}},
        {"the record CRC word", [&] { return record_bit("unsigned", 0, false); }, "", {"record_crc"}},
        {"one signature bit, record CRC recomputed",
         [&] { return record_bit("signed", 60, true); },
         "own.bin",
         {"signature"}},
        {"application 1 holds application 2's image",
         [&] { return tampered("unsigned", [](Parts& p) { part(p, APP1) = part(p, APP2); }); },
         "",
         {"app1_image"}},
        {"an extra entry",
         [&] { return tampered("unsigned", [](Parts& p) { p.emplace_back("notes.txt", Bytes{'x'}); }); },
         "",
         {"entries"}},
        {"a folder entry",
         [&] { return tampered("unsigned", [](Parts& p) { p.emplace_back("docs/", Bytes{}); }); },
         "",
         {"archive_layout", "entries", "entry_names"}},
        {"config.txt edited",
         [&] {
             return tampered("unsigned", [](Parts& p) {
                 Bytes& config = part(p, "config.txt");
                 std::string text(config.begin(), config.end());
                 // Both texts are 25 characters long and only the version digit changes. Should
                 // the packer word this line differently, find gives npos and replace throws
                 // std::out_of_range, so the row cannot go on with an unedited file.
                 text.replace(text.find("APP2_VERSION : 0x00000200"), 25, "APP2_VERSION : 0x00000300");
                 config.assign(text.begin(), text.end());
             });
         },
         "",
         {"config_txt"}},
        {"no config.txt",
         [&] { return tampered("unsigned", [](Parts& p) { p.pop_back(); }); },
         "",
         {"entries"}},
        {"no dfu_setting.dat",
         [&] { return tampered("unsigned", [](Parts& p) { p.erase(p.begin()); }); },
         "",
         {"record_entry", "entries"}},
    };
    for (const Case& c : cases) {
        const Inspection r = inspect_file(c.package(), c.key);
        EXPECT_EQ(with_result(r, CheckResult::Failed), c.failed) << c.what;
        EXPECT_EQ(with_result(r, CheckResult::Warning), std::set<std::string>{}) << c.what;
    }
}

TEST_F(Inspect, EntryNamesThePackCommandsWouldRefuseFail) {
    // One archive serves all the rows, because the names are patched into it in place and never
    // have to exist as files. Each name is ten bytes long, the length of the entry name it
    // replaces.
    const std::string archive = zip_of(parts_of("unsigned"));
    // Names that extractors also read two ways (a backslash is a folder to
    // some, names alike but for case are one file on most disks, a control
    // character or a folder no file name on Windows) fail the archive's
    // layout too.
    const std::tuple<const char*, std::string> cases[] = {
        {"control character", std::string("firs\x01x.bin")},
        {"backslash", "firs\\x.bin"},
        {"parent folder", "../stx.bin"},
        {"absolute", "/irstx.bin"},
        {"below the root", "firs/x.bin"},
        {"duplicate name", APP2},
        {"clash but for case", "SECOND.BIN"},
        {"clash with config.txt but for case", "CONFIG.TXT"},
    };
    for (const auto& [what, name] : cases) {
        const Inspection r = inspect_file(renamed(archive, APP1, name));
        EXPECT_EQ(with_result(r, CheckResult::Failed),
                  (std::set<std::string>{"archive_layout", "entry_names"}))
            << what;
        // The expected name passes through printable_text first, since the report escapes names:
        // the row with byte 0x01 would not be found in its raw form.
        const std::string quoted = std::string("'").append(printable_text(name)).append("'");
        EXPECT_NE(check_named(r, "entry_names").detail.find(quoted), std::string::npos)
            << what << ": " << check_named(r, "entry_names").detail;
    }
}

#ifndef _WIN32
// Packages whose images Windows extracts as other files than their names
// say, or over the package's own entries: each fails the layout and names
// its rule in entry_names, its name escaped in the report. zip takes the
// names from files in a folder, which a Windows folder would merge or refuse:
// EntryNameOnWindows shows these rows there.
TEST_F(Inspect, EntryNamesThatAreNoPortableFileNamesFail) {
    // Replaces the two image names by position and lets zip pack real files of those names. The
    // two must therefore be different files to the file system the test runs on, as a.bin and
    // A.BIN with a trailing space are where case counts.
    const auto with_names = [](const std::string& app1, const std::string& app2) {
        Parts parts = parts_of("signed");
        parts[1].first = app1;
        parts[2].first = app2;
        return zip_of(parts);
    };
    // Names that zip would take for patterns are put in place afterwards.
    const auto renamed_to = [](const std::string& app1, const std::string& app2) {
        // The inner call renames application 1 and writes a new archive, from which the outer call
        // renames application 2. Both new names need ten bytes, which "firs?x.bin" and
        // "firs_x.bin" have.
        return renamed(renamed(zip_of(parts_of("signed")), APP1, app1), APP2, app2);
    };
    const std::string on_windows = " on Windows, which ignores case and drops trailing dots and spaces";
    const std::string dot = "ends in a dot, which Windows drops";
    // `name` is the spelling the report prints and not always the entry's raw bytes. In the last
    // row the package gets the three bytes of U+202E, while `name` spells them out as backslash
    // escapes in a raw string.
    struct Case {
        std::string package;
        std::string name;   // the entry the fault is told of
        std::string fault;  // as entry_names tells it
    };
    const Case cases[] = {
        // An old record and configuration text carried as images: extracted
        // on Windows after the package's own, they overwrite them.
        {with_names("dfu_setting.dat.", APP2), "dfu_setting.dat.",
         "clashes with the package's own dfu_setting.dat" + on_windows},
        {with_names(APP1, "config.txt."), "config.txt.",
         "clashes with the package's own config.txt" + on_windows},
        {with_names("DFU_SE~1.DAT", APP2), "DFU_SE~1.DAT",
         "holds '~' and a digit, the form of the 8.3 short name Windows gives a long name"},
        // Three spellings of one file on Windows.
        {with_names("a.bin", "a.bin."), "a.bin.", "clashes with 'a.bin'" + on_windows},
        {with_names("a.bin", "A.BIN "), "A.BIN ", "clashes with 'a.bin'" + on_windows},
        {with_names("a.bin.", "A.BIN "), "a.bin.", dot},
        // '?' becomes '_' in Windows extractors; ':' names a stream or a drive.
        {renamed_to("firs?x.bin", "firs_x.bin"), "firs?x.bin",
         "holds '?', which Windows does not allow in a file name"},
        {with_names("app.bin:hidden", "app.bin_hidden"), "app.bin:hidden",
         "holds ':', which Windows takes for a drive or an NTFS stream"},
        {with_names("C:app.bin", APP2), "C:app.bin",
         "holds ':', which Windows takes for a drive or an NTFS stream"},
        {with_names("COM1", APP2), "COM1",
         "is a device name on Windows, which opens the device and writes no file"},
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        {with_names("\xe2\x80\xaenib.exe", APP2), R"(\xe2\x80\xaenib.exe)",
         "holds the bidirectional control U+202E, which shows it in another order than it is stored"},
    };
    for (const Case& c : cases) {
        // Given with the right key, the signed record verifies, so the names are the only matter
        // left to fail. A valid signature does not excuse them.
        const Inspection r = inspect_file(c.package, "own.bin");
        EXPECT_EQ(with_result(r, CheckResult::Failed),
                  (std::set<std::string>{"archive_layout", "entry_names"}))
            << c.name;
        const std::string fault = "'" + c.name + "': " + c.fault;
        EXPECT_NE(check_named(r, "entry_names").detail.find(fault), std::string::npos)
            << c.name << ": " << check_named(r, "entry_names").detail;
        // Prints the whole text report and looks for the raw bytes of U+202E anywhere in it.
        // Escaping the name in entry_names alone would not be enough, because the report also
        // lists the entries.
        std::ostringstream report;
        print_inspection(r, report);
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        EXPECT_EQ(report.str().find("\xe2\x80\xae"), std::string::npos) << c.name;
    }
}
#endif

TEST_F(Inspect, ArchiveIntegrityIsCheckedApartFromTheImages) {
    const std::string archive = zip_of(parts_of("unsigned"));
    const std::string bytes = read_text(archive);
    // The stored CRC-32 of config.txt, in its local header (offset 14) and in
    // the central directory (offset 16): the data is intact, the archive not.
    std::string crc_altered = bytes;
    // config.txt is the last entry, so the last local header and the last central header are both
    // its own. The same bit is flipped in each copy, so that the two headers still agree and the
    // CRC contradicts nothing but the data.
    const std::size_t local = crc_altered.rfind("PK\x03\x04");
    const std::size_t central = crc_altered.rfind("PK\x01\x02");
    crc_altered[local + 14] ^= 1;
    crc_altered[central + 16] ^= 1;
    write_text(archive + ".crc.zip", crc_altered);
    Inspection r = inspect_file(archive + ".crc.zip");
    EXPECT_EQ(with_result(r, CheckResult::Failed), (std::set<std::string>{"archive_crc", "archive_layout"}));
    EXPECT_EQ(check_named(r, "archive_crc").detail, "'config.txt' does not match its CRC-32");

    // A byte inside application 1's data: the image is wrong as well.
    std::string data_altered = bytes;
    // The first hit of the name is in application 1's local header, and its data begins ten bytes
    // further on. The sample image hardly compresses, so byte 5000 lies well inside its 10240
    // bytes of data. Here the stored CRC is right and the data is not, so the image check fails
    // along with those of the archive.
    data_altered[bytes.find(APP1) + 10 + 5000] ^= 1;
    write_text(archive + ".data.zip", data_altered);
    r = inspect_file(archive + ".data.zip");
    EXPECT_EQ(with_result(r, CheckResult::Failed),
              (std::set<std::string>{"app1_image", "archive_crc", "archive_layout"}));
}

TEST_F(Inspect, AnEntryInflatingBeyondItsStatedSizeIsReadOnlyToTheLimit) {
    // 16 MiB of zeros deflate to a few KiB; the archive then claims 10240
    // bytes, and is read one byte past that, though images are read to 64 KiB.
    Parts parts = parts_of("unsigned");
    part(parts, APP1) = Bytes(std::size_t{16} << 20, 0);
    std::string bytes = read_text(zip_of(parts));
    // A name follows the 30 fixed bytes of a local header and the 46 fixed bytes of a central one,
    // so stepping back by these gives the start of each header. The second search begins at the
    // first central signature, to skip the name in the local header.
    const std::size_t local = bytes.find(APP1) - 30;
    const std::size_t central = bytes.find(APP1, bytes.find("PK\x01\x02")) - 46;
    // The uncompressed size is at offset 22 of the local header and at offset 24 of the central
    // one. Both get 10240, which is also the size the record gives for application 1, so the false
    // size shows neither between the headers nor against the record, only once the data is
    // inflated.
    put_le32(reinterpret_cast<std::uint8_t*>(bytes.data()) + local + 22, 10240);
    put_le32(reinterpret_cast<std::uint8_t*>(bytes.data()) + central + 24, 10240);
    write_text(path("bomb.zip"), bytes);

    const Inspection r = inspect_file(path("bomb.zip"));
    EXPECT_EQ(with_result(r, CheckResult::Failed),
              (std::set<std::string>{"app1_image", "archive_crc", "archive_layout"}));
    // "More than 10240" is the point of this expectation: the entry really inflates to 16777216
    // bytes, and a message with that number would mean that it had been read to its end.
    EXPECT_EQ(check_named(r, "app1_image").detail,
              "the record gives 10240 bytes with CRC " +
                  hex_word(CRC32_2().from_array(read_bytes(path(APP1)))) +
                  "; 'firstx.bin' holds more than 10240 bytes");
    EXPECT_EQ(check_named(r, "archive_crc").detail,
              "'firstx.bin' states 10240 bytes but holds more than 10240");
}

// Each entry's stated size is held to its bound before any data is read:
// the record's 116 bytes, 64 KiB for config.txt, 4 GiB for an image. A
// deflate bomb of 4 MB that states its true 4.1 GB is refused at once.
TEST_F(Inspect, AStatedSizeAboveItsBoundFailsTheLayoutAtOnce) {
    // The package's parts with `change` made to their plans, written byte by byte.
    const auto written = [](const std::string& name, const std::function<void(test::ZipEntryPlan&)>& change) {
        // The archive is composed from plans because zip would write true sizes. `change` is
        // called once for each entry, so the callbacks below pick theirs by name. Qualifying
        // test::zip_of is needed here, as the fixture has a zip_of of its own that would be found
        // first.
        std::vector<test::ZipEntryPlan> plans;
        for (const auto& [entry, bytes] : parts_of("unsigned")) {
            test::ZipEntryPlan plan;
            plan.name = entry;
            plan.content.assign(bytes.begin(), bytes.end());
            change(plan);
            plans.push_back(std::move(plan));
        }
        write_text(path(name), test::zip_of(plans));
        return path(name);
    };
    const auto config_of = [&](const std::string& name, std::size_t size) {
        return written(name, [size](test::ZipEntryPlan& p) {
            // Pads the configuration text to `size`, so this size is a true one. 65536 bytes are
            // accepted and 65537 refused, which pins the bound to the byte.
            if (p.name == "config.txt") p.content.resize(size, '#');
        });
    };
    const auto app1_stating = [&](const std::string& name, std::uint64_t size) {
        return written(name, [size](test::ZipEntryPlan& p) {
            if (p.name != APP1) return;
            p.stated_size = size;
            // 4 GiB is 4294967296, one more than a 32-bit size field can hold, so such sizes need
            // the zip64 fields. The entry's content stays the 10240 bytes of the sample image.
            p.zip64 = true;
        });
    };
    write_text(path("bomb.zip"), test::record_bomb_package(4'100'000'000));
    const std::string more = " it may hold";
    const std::pair<std::string, std::string> cases[] = {
        {written("record117.zip",
                 [](test::ZipEntryPlan& p) {
                     if (p.name == "dfu_setting.dat") p.content += 'x';
                 }),
         "entry 'dfu_setting.dat' states 117 bytes, more than the 116" + more},
        {config_of("config_over.zip", 65537),
         "entry 'config.txt' states 65537 bytes, more than the 65536" + more},
        {config_of("config_at.zip", 65536), ""},
        {app1_stating("image_over.zip", (std::uint64_t{4} << 30) + 1),
         "entry 'firstx.bin' states 4294967297 bytes, more than the 4294967296" + more},
        // Within the bound, read: its data ends long before.
        {app1_stating("image_at.zip", std::uint64_t{4} << 30),
         "deflated data of 'firstx.bin' inflates to 10240 bytes, not to its size"},
        {path("bomb.zip"), "entry 'dfu_setting.dat' states 4100000000 bytes, more than the 116" + more},
    };
    for (const auto& [package, finding] : cases) {
        const Inspection r = inspect_file(package);
        // Only archive_layout is looked at. Padding config.txt or extending the record may upset
        // other checks too, and those are not the subject here.
        const Check& layout = check_named(r, "archive_layout");
        if (finding.empty()) {
            EXPECT_EQ(layout.result, CheckResult::Ok) << package << ": " << layout.detail;
        } else {
            EXPECT_EQ(layout.result, CheckResult::Failed) << package;
            // The finding must close the detail after a colon, so text that followed it would be
            // noticed, while the wording in front of it is left open.
            EXPECT_TRUE(layout.detail.ends_with(": " + finding)) << package << ": " << layout.detail;
        }
    }
}

TEST_F(Inspect, TheDefaultKeyWarnsWithAndWithoutItsPublicKey) {
    // The warning depends on a default key being built in. Without one there is nothing to
    // recognize default.zip's signature by, so the test is skipped rather than failed.
    if (default_key_setting().empty()) GTEST_SKIP() << "built without a default key";
    // Without a key the signature check is skipped, yet the warning must still come, because the
    // default key is recognized without the user naming it. With default.bin the signature
    // verifies, and the warning must stay all the same.
    for (const char* key : {"", "default.bin"}) {
        const Inspection r = inspect_file(path("default.zip"), key);
        EXPECT_EQ(with_result(r, CheckResult::Failed), std::set<std::string>{}) << key;
        EXPECT_EQ(with_result(r, CheckResult::Warning), std::set<std::string>{"default_key_signature"})
            << key;
        EXPECT_EQ(check_named(r, "signature").result, *key ? CheckResult::Ok : CheckResult::Skipped) << key;
    }
}

TEST_F(Inspect, BootSettingsRecordChecks) {
    struct Case {
        const char* what;
        const char* record;
        std::function<void(Bytes&)> change;
        bool reseal;  // the record's CRC recomputed after the change
        // Pointers to members let a row say which fields of the request to set, with the file for
        // each. The loop below applies them with request.*option and resolves the files inside the
        // suite's folder.
        std::vector<std::pair<OptionText InspectRequest::*, std::string>> options;
        std::set<std::string> failed, warned;
    };
    const auto put_key = [](const Bytes& key) {
        // The public key field starts at offset 128 and takes 64 bytes, which ends it at 192, the
        // length of the record. The key is captured by value, because the returned function is
        // called after the argument is gone.
        return [key](Bytes& r) { std::copy(key.begin(), key.end(), r.begin() + 128); };
    };
    const auto key = [](const char* file) {
        return std::pair{&InspectRequest::public_key, std::string(file)};
    };
    // Rows that change a field and expect anything other than record_crc have the record resealed,
    // since a stale CRC would add a failure of its own. The last row leaves the CRC stale on
    // purpose. An unusual activation word and an erased key field only warn.
    const Case cases[] = {
        {"untouched, with its key and image",
         "boot.bin",
         nullptr,
         false,
         {key("own.bin"), {&InspectRequest::bank1_bin, APP1}},
         {},
         {}},
        {"key given as PEM public key", "boot.bin", nullptr, false, {key("own_public.pem")}, {}, {}},
        {"key given as SEC 1 private key", "boot.bin", nullptr, false, {key("own.pem")}, {}, {}},
        {"key given as PKCS#8 private key", "boot.bin", nullptr, false, {key("own_pkcs8.pem")}, {}, {}},
        {"another key", "boot.bin", nullptr, false, {key("other.bin")}, {"public_key_match"}, {}},
        {"another image for bank 1",
         "boot.bin",
         nullptr,
         false,
         {{&InspectRequest::bank1_bin, APP2}},
         {"bank1_image"},
         {}},
        {"an image for the empty bank 2",
         "boot.bin",
         nullptr,
         false,
         {{&InspectRequest::bank2_bin, APP1}},
         {"bank2_image"},
         {}},
        {"activation word 2",
         "boot.bin",
         [](Bytes& r) { put_le32(r.data() + 24, 2); },
         true,
         {},
         {},
         {"bank1_activation"}},
        {"public key field erased", "boot_keyless.bin", nullptr, false, {}, {}, {"public_key_field"}},
        {"erased field, key given",
         "boot_keyless.bin",
         nullptr,
         false,
         {key("own.bin")},
         {"public_key_match"},
         {"public_key_field"}},
        {"a field off the curve", "boot.bin", put_key(Bytes(64, 0x01)), true, {}, {"public_key_field"}, {}},
        {"the default key's public key",
         "boot.bin",
         put_key(read_bytes(path("default.bin"))),
         true,
         {},
         {},
         {"default_public_key"}},
        {"a record word changed", "boot.bin", [](Bytes& r) { r[8] ^= 1; }, false, {}, {"record_crc"}, {}},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy of the record the setup wrote, so changes do not add
        // up. The change comes first and the resealing after it, because the CRC has to cover the
        // changed bytes.
        Bytes record = read_bytes(path(c.record));
        if (c.change) c.change(record);
        if (c.reseal) reseal(record);
        write_bytes(path("case.bin"), record);
        InspectRequest request;
        request.file = path("case.bin");
        for (const auto& [option, file] : c.options)
            request.*option = path(file);
        const Inspection r = inspect(request);
        EXPECT_EQ(with_result(r, CheckResult::Failed), c.failed) << c.what;
        EXPECT_EQ(with_result(r, CheckResult::Warning), c.warned) << c.what;
    }
}

TEST_F(Inspect, BareOtaRecordUnsignedAndSigned) {
    const Inspection unsigned_record = inspect_file(path("unsigned/dfu_setting.dat"));
    EXPECT_EQ(unsigned_record.kind, InspectedKind::OtaRecord);
    EXPECT_TRUE(unsigned_record.ok());
    EXPECT_EQ(check_named(unsigned_record, "signature").result, CheckResult::Skipped);
    EXPECT_EQ(check_named(unsigned_record, "signature").detail, "unsigned: the signature field is erased");
    // Asked to verify a record that carries no signature: a warning, not a failure.
    const Inspection keyed = inspect_file(path("unsigned/dfu_setting.dat"), "own.bin");
    EXPECT_EQ(with_result(keyed, CheckResult::Warning), std::set<std::string>{"signature"});
    // ok() stays true although a check warned: only failures count against it.
    EXPECT_TRUE(keyed.ok());

    // The same signed record is held against the key that made its signature and against another
    // one. The failure count shows that a wrong key upsets the signature check alone.
    for (const auto& [key, result] :
         {std::pair{"own.bin", CheckResult::Ok}, {"other.bin", CheckResult::Failed}}) {
        const Inspection r = inspect_file(path("signed/dfu_setting.dat"), key);
        EXPECT_EQ(check_named(r, "signature").result, result) << key;
        EXPECT_EQ(r.failed_count(), result == CheckResult::Failed ? 1u : 0u) << key;
    }
}

TEST_F(Inspect, KeyFilesThatAreNoPublicKeyAreRefused) {
    write_bytes(path("off_curve.bin"), Bytes(64, 0x01));
    write_text(path("text.txt"), "not a key\n");
    const std::pair<const char*, std::string> cases[] = {
        {"off_curve.bin", ": 64 bytes that are not a raw P-256 public key (the point is not on the curve)"},
        {"text.txt",
         ": not a public key: expected a 64-byte raw public key, a PEM public key or a PEM EC private key"},
        {"boot_keyless.bin",
         ": a boot settings record whose public_key field is erased (64 bytes of 0xff): it holds no key to "
         "verify with"},
    };
    for (const auto& [key, message] : cases) {
        try {
            inspect_file(path("signed.zip"), key);
            // Reached only if inspect_file returned, which is the failure this test looks for. It
            // records the key and goes on to the next row.
            ADD_FAILURE() << key;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), path(key) + message);
        }
    }
}

// The command end to end: what lands on each stream, and the exit status.
TEST_F(Inspect, CommandStreamsAndExitStatuses) {
    const std::string d = dir->path();
    // 100 bytes fit neither record length, 116 or 192, and the zeros do not begin a ZIP archive.
    write_bytes(path("short.bin"), Bytes(100, 0));
    {
        // Sparse: refused by its size without being read.
        write_bytes(path("huge.bin"), {});
        // Extends the empty file to 4294967296 bytes without writing them, which takes hardly any
        // space where the file system supports sparse files.
        std::filesystem::resize_file(path("huge.bin"), std::uintmax_t{1} << 32);
    }
    const std::string signed_zip = read_text(path("signed.zip"));
    // A ZIP reader starts from the end record, which sits at the end of the file. Half the archive
    // still begins like one but has lost that record, so it cannot be opened.
    write_text(path("truncated.zip"), signed_zip.substr(0, signed_zip.size() / 2));
    const std::string expected =
        ": expected an OTA package (a ZIP archive), a 116-byte OTA settings record or a "
        "192-byte boot settings record\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // exactly, or the start of it for a usage error
    };
    const Case cases[] = {
        {{"signed.zip", "--public_key", "own.bin"}, 0, ""},
        {{"signed.zip", "--public_key", "other.bin"}, 1, "signed.zip: 1 check failed: signature\n"},
        {{"short.bin"}, 1, "short.bin is 100 bytes long and not a ZIP archive" + expected},
        {{"huge.bin"}, 1, "huge.bin is 4294967296 bytes long and not a ZIP archive" + expected},
        {{"truncated.zip"}, 1, "truncated.zip: cannot read the package: Not a zip archive\n"},
        {{"nosuch.zip"}, 1, "nosuch.zip: No such file or directory\n"},
        {{"signed.zip", "--bank1_bin", APP1},
         2,
         "Usage: vorlax inspect [OPTIONS] file\n--bank1_bin applies to boot settings records only; "
         "signed.zip is "
         "an OTA package\n"},
    };
    for (const Case& c : cases) {
        // Every row runs as text and as JSON and must give the same exit status, so a script may
        // add --json without changing how it judges the result.
        for (const bool json : {false, true}) {
            std::vector<std::string> args = {"inspect"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (json) args.emplace_back("--json");
            const auto r = run_vorlax(args, d);
            const std::string shown = c.args[0] + (json ? " --json" : "");
            EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
            EXPECT_TRUE(r.err.starts_with(c.err)) << shown << ": " << r.err;
            // Three outcomes are told apart. A usage error has status 2 and leaves stdout empty,
            // even with --json. A file that could not be inspected has status 1 and a message
            // without the word "check"; it prints nothing as text and an object with "error" as
            // JSON. An inspected file gets its report, whether or not a check failed.
            if (c.status == 2) {
                EXPECT_EQ(r.out, "") << shown;
            } else if (json) {
                // One object and nothing else, whether or not the file could be read.
                const Json j = Json::parse(r.out);
                EXPECT_EQ(j["ok"], c.status == 0) << shown;
                EXPECT_EQ(j["file"], c.args[0]) << shown;
                if (!j.contains("checks")) {
                    // The JSON error is the same text as the line on stderr, without the newline
                    // that ends it.
                    EXPECT_EQ(j["error"].get<std::string>() + "\n", c.err) << shown;
                }
            } else if (c.err.find("check") == std::string::npos && c.status == 1) {
                EXPECT_EQ(r.out, "") << shown;
            } else {
                EXPECT_TRUE(r.out.ends_with(c.status == 0 ? "\n0 checks failed\n" : "\n1 check failed\n"))
                    << shown << r.out;
            }
        }
    }
}

// The worked examples' records, read back: their bytes are known.
TEST_F(Inspect, JsonHoldsTheDecodedRecordAndEveryCheck) {
    const std::string d = dir->path();
    // Three bytes of known content, so the CRC words expected below are constants and not values
    // worked out by the code under test.
    write_text(path("abc.bin"), "abc");
    ASSERT_EQ(test::run_cli_here({"pack", "ota", path("abc"), "--app1_start_address", "0x00001000",
                                  "--app1_version", "0x00000100", "--app1_bin", path("abc.bin")})
                  .status,
              0);
    ASSERT_EQ(test::run_cli_here({"bootsetting", "generate", path("abc_boot.bin"), "--bank1_start_address",
                                  "0x00001000", "--bank1_version", "0x00000100", "--bank1_activation", "yes",
                                  "--bank1_bin", path("abc.bin")})
                  .status,
              0);

    auto r = run_vorlax({"inspect", "abc.zip", "--json"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["kind"], "ota_package");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["failed"], 0);
    EXPECT_EQ(j["entries"], Json::array({"dfu_setting.dat", "abc.bin", "config.txt"}));
    EXPECT_EQ(j["record"]["crc"], 0xFC0C1609u);
    // Compares the whole slot object, so a field added to it or left out breaks the test as much
    // as a wrong value does.
    EXPECT_EQ(j["record"]["slots"][0], Json({{"name", "app1"},
                                             {"present", true},
                                             {"start_address", 0x1000},
                                             {"size", 3},
                                             {"crc", 0x9B73448Cu},
                                             {"version", 0x100}}));
    EXPECT_EQ(j["record"]["slots"][1]["present"], false);
    // This slot holds no image. Its erased words are reported as the number 0xFFFFFFFF and not as
    // null, and "present" is what tells a reader to disregard them.
    EXPECT_EQ(j["record"]["slots"][2]["size"], 0xFFFFFFFFu);
    EXPECT_EQ(j["record"]["signed"], false);
    // A signature is 64 bytes, shown as 128 hex digits. An erased field is all 0xff, hence 128
    // times 'f'.
    EXPECT_EQ(j["record"]["signature"], std::string(128, 'f'));
    std::vector<std::string> names;
    for (const Json& c : j["checks"]) {
        names.push_back(c["check"]);
        // The empty slots and the missing signature lead to skipped checks, which appear in the
        // list as well. A reader can thus tell a check that did not apply from one that was not
        // made.
        EXPECT_TRUE(c["result"] == "ok" || c["result"] == "skipped") << c;
        EXPECT_TRUE(c["detail"].is_string()) << c;
    }
    // A vector and not a set, so the order of the checks is part of what the test holds fast. A
    // new check, or one that moves, has to be entered here.
    EXPECT_EQ(names,
              (std::vector<std::string>{"archive_layout", "record_entry", "record_crc", "entries",
                                        "entry_names", "app1_image", "app2_image", "image_update_image",
                                        "config_txt", "archive_crc", "signature", "default_key_signature"}));

    r = run_vorlax({"inspect", "abc_boot.bin", "--json"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    j = Json::parse(r.out);
    EXPECT_EQ(j["kind"], "boot_settings");
    // A bare record is no archive, so the key is absent altogether and not an empty list.
    EXPECT_FALSE(j.contains("entries"));
    EXPECT_EQ(j["record"]["crc"], 0x6C3339B9u);
    EXPECT_EQ(j["record"]["master_boot_force_update"], 0xFFFFFFFFu);
    EXPECT_EQ(j["record"]["slots"][0]["activation"], 1);
    EXPECT_EQ(j["record"]["slots"][0]["crc"], 0x9B73448Cu);
    EXPECT_EQ(j["record"]["slots"][1]["activation"], 0xFFFFFFFFu);
    EXPECT_EQ(j["record"]["public_key_erased"], true);
    EXPECT_EQ(check_named(inspect_file(path("abc_boot.bin")), "public_key_field").result,
              CheckResult::Warning);
}

TEST_F(Inspect, OddEntryNamesAreEscapedInTextAndReplacedInJson) {
    const std::string d = dir->path();
    // Both names have ten bytes, as renaming in place requires. The first begins with a terminal
    // escape sequence, and the second holds the byte 0xff, which cannot occur in UTF-8.
    const std::string escape_name = "\x1b[31mx.bin";
    const std::string invalid_name = "sec\xffnd.bin";
    const std::string archive =
        renamed(renamed(zip_of(parts_of("unsigned")), APP1, escape_name), APP2, invalid_name);

    auto r = run_vorlax({"inspect", archive}, d);
    EXPECT_EQ(r.status, 1) << r.err;
    // No raw escape byte may reach the terminal, wherever the text names the entry. JSON can carry
    // the byte by its own escaping, so there the parsed name equals the original.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("\n  \\x1b[31mx.bin\n  sec\\xffnd.bin\n"), std::string::npos) << r.out;

    r = run_vorlax({"inspect", archive, "--json"}, d);
    EXPECT_EQ(r.status, 1) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["entries"][1], escape_name);
    EXPECT_EQ(j["entries"][2], "sec\xef\xbf\xbdnd.bin");  // U+FFFD in place of the stray byte
    // A name that is no UTF-8 has more than one reading as well.
    EXPECT_EQ(r.err, archive + ": 2 checks failed: archive_layout, entry_names\n");
}

// What sha256sum says of a file: the independent judge of every digest.
std::string sha256sum(const std::string& file) {
    // sha256sum prints 64 hex digits, then the file name. Shorter output throws, so a broken run
    // cannot hand back a short string to compare with.
    const test::RunResult r = run_program("sha256sum", {file});
    if (r.status != 0 || r.out.size() < 64) throw std::runtime_error("sha256sum " + file + ": " + r.err);
    return r.out.substr(0, 64);
}

// CRC-32/MPEG-2 bit by bit, as its definition gives it: polynomial
// 0x04C11DB7, not reflected, the register starting at 0xFFFFFFFF, no final
// xor. Returns the register after `bytes`.
std::uint32_t crc_register(std::span<const std::uint8_t> bytes, std::uint32_t reg = 0xFFFFFFFF) {
    // Each byte enters at the top eight bits of the register, and each of the eight shifts that
    // follow adds the polynomial if the bit shifted out was set. Passing an earlier result as
    // `reg` continues a sum over further bytes.
    for (const std::uint8_t b : bytes) {
        reg ^= std::uint32_t{b} << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

// The four bytes that take the register from `from` to `to`: four bytes
// xor into the register and then shift it 32 times, and each shift can be
// run backwards, as the polynomial's lowest bit tells whether it was added.
std::array<std::uint8_t, 4> crc_patch(std::uint32_t from, std::uint32_t to) {
    // Undoes the 32 shifts from the wanted end value. A forward shift leaves the lowest bit 0, and
    // the polynomial is odd, so a lowest bit of 1 means it was added. Forward, 0x80000000 becomes
    // 0x04C11DB7; backward, that value has its lowest bit set, so the polynomial is taken off, the
    // rest shifted right, and the top bit put back, which gives 0x80000000 again.
    std::uint32_t reg = to;
    for (int bit = 0; bit < 32; ++bit)
        reg = (reg & 1u) ? ((reg ^ 0x04C11DB7u) >> 1) | 0x80000000u : reg >> 1;
    // What remains after the undoing is `from` with the four bytes xored in, so xoring `from` once
    // more leaves the bytes. They are returned with the highest first, as crc_register takes its
    // first byte into the top of the register.
    const std::uint32_t word = reg ^ from;
    return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

// The report's line after its signature check.
const std::string SIGNATURE_COVERS =
    "the signature covers the record only, which binds each image by its size and CRC-32: a deliberate "
    "change can keep both, so a valid signature does not vouch for the images' bytes";

// Application 1 swapped for an image of its size whose last four bytes
// restore its CRC: the signed record still describes it exactly, so every
// check of the record passes; only the build output, or a digest, tells.
TEST_F(Inspect, AForgedImageOfTheSameSizeAndCrcIsCaughtByTheBuildOutputAndItsDigest) {
    const Bytes real = read_bytes(path(APP1));
    Bytes forged = real;
    const std::string payload = "EVIL PAYLOAD";
    // The twelve characters replace the bytes from offset 512 to 523, which leaves the image's
    // size as it was.
    std::copy(payload.begin(), payload.end(), forged.begin() + 0x200);
    // The register is run over the first 10236 bytes of the altered image, and the patch is the
    // four bytes that lead it from there to the register of the real image. They go into the last
    // four places, so nothing that follows can disturb the sum again.
    const std::array<std::uint8_t, 4> patch =
        crc_patch(crc_register(std::span(forged).first(forged.size() - 4)), crc_register(real));
    std::copy(patch.begin(), patch.end(), forged.end() - 4);
    ASSERT_EQ(forged.size(), real.size());
    // Confirms the patch with the program's own CRC, not the bit-by-bit one above. Without this, a
    // mistake in the helpers would show up later as a puzzling image check.
    ASSERT_EQ(CRC32_2().from_array(forged), CRC32_2().from_array(real));
    // The first difference is searched for and not taken as 512, since the random image might
    // happen to hold the payload's first byte in that very place.
    const auto [at, unused] = std::mismatch(real.begin(), real.end(), forged.begin());
    const auto offset = static_cast<std::size_t>(at - real.begin());

    Parts parts = parts_of("signed");
    part(parts, APP1) = forged;
    const std::string archive = zip_of(parts);

    const Inspection trusted = inspect_file(archive, "own.bin");
    EXPECT_EQ(with_result(trusted, CheckResult::Failed), std::set<std::string>{});
    EXPECT_EQ(check_named(trusted, "signature").result, CheckResult::Ok);
    EXPECT_EQ(check_named(trusted, "app1_image").result, CheckResult::Ok);

    InspectRequest request;
    request.file = archive;
    request.public_key = path("own.bin");
    request.app1_bin = path(APP1);
    request.app2_bin = path(APP2);
    const Inspection held = inspect(request);
    // The same archive and key pass without the build outputs. Only the comparison of bytes finds
    // the exchange, and it finds it for application 1 alone.
    EXPECT_EQ(with_result(held, CheckResult::Failed), std::set<std::string>{"app1_bin"});
    EXPECT_EQ(check_named(held, "app1_bin").detail,
              "'firstx.bin' differs from the build output " + path(APP1) + " first at offset " +
                  std::to_string(offset) + " (" + hex_word(offset) + "): " + hex_word(forged[offset], 2) +
                  " in the entry, " + hex_word(real[offset], 2) + " in " + path(APP1));
    EXPECT_EQ(check_named(held, "app2_bin").result, CheckResult::Ok);

    // The report says what the signature vouches for, and its digests are
    // those of the forged entry and of the file, not of the real image.
    const std::string d = dir->path();
    auto r = run_vorlax({"inspect", archive, "--public_key", "own.bin", "--json"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    ASSERT_EQ(j["entries"][1], APP1);
    // unzip gives the entry's bytes independently of vorlax. The digest in the report has to match
    // those, and must differ from that of the real image, or the report would hide the exchange.
    ASSERT_EQ(run_program("unzip", {"-q", "-o", archive, APP1, "-d", "forged"}, d).status, 0);
    EXPECT_EQ(j["entry_sha256"][1], sha256sum(path("forged/firstx.bin")));
    EXPECT_NE(j["entry_sha256"][1], sha256sum(path(APP1)));
    EXPECT_EQ(j["sha256"], sha256sum(archive));
    EXPECT_EQ(j["signature_covers"], SIGNATURE_COVERS);
    r = run_vorlax({"inspect", archive, "--public_key", "own.bin"}, d);
    // The 34 spaces bring the sentence on the signature's scope under the detail column: two of
    // indent, nine for the result and 23 for the check's name.
    EXPECT_NE(r.out.find("\n  ok       signature              verifies with the public key of own.bin\n" +
                         std::string(34, ' ') + SIGNATURE_COVERS + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Inspect, BuildOutputsAreComparedByteForByteWithTheirEntries) {
    const Bytes app1 = read_bytes(path(APP1));
    const auto build = [](const std::string& name, const Bytes& bytes) {
        write_bytes(path(name), bytes);
        return path(name);
    };
    Bytes flipped = app1;
    flipped[5000] ^= 0x40;
    // The variants sit on both sides of the entry's 10240 bytes: four fewer make 10236 and four
    // more make 10244. Each keeps the common part equal, so the comparison can be settled by
    // length alone and must say which side ends first.
    const Bytes shorter(app1.begin(), app1.end() - 4);
    Bytes longer = app1;
    longer.insert(longer.end(), {'t', 'a', 'i', 'l'});
    const std::string unsigned_zip = path("unsigned.zip");
    Parts no_app2 = parts_of("unsigned");
    // Index 2 is application 2 in the order of parts_of. The record still describes that image, so
    // asking for its comparison fails for want of an entry. Without the record, the images cannot
    // be assigned to slots at all, and the comparison is skipped instead.
    no_app2.erase(no_app2.begin() + 2);
    const std::string without_app2 = zip_of(no_app2);
    Parts no_record = parts_of("unsigned");
    no_record.erase(no_record.begin());
    const std::string without_record = zip_of(no_record);
    const std::string out_of = "the build output ";

    struct Case {
        const char* what;
        std::string package;
        OptionText InspectRequest::*option;
        std::string build;
        CheckResult result;
        std::string detail;  // of the slot's _bin check
    };
    const std::string b1 = build("b1.bin", app1);
    const std::string b2 = build("b2.bin", flipped);
    const std::string b3 = build("b3.bin", shorter);
    const std::string b4 = build("b4.bin", longer);
    const std::string b5 = build("b5.bin", {});
    const Case cases[] = {
        {"the same bytes", unsigned_zip, &InspectRequest::app1_bin, b1, CheckResult::Ok,
         "'firstx.bin' is byte for byte " + out_of + b1},
        {"application 2 as well", unsigned_zip, &InspectRequest::app2_bin, path(APP2), CheckResult::Ok,
         "'second.bin' is byte for byte " + out_of + path(APP2)},
        {"one byte differs", unsigned_zip, &InspectRequest::app1_bin, b2, CheckResult::Failed,
         "'firstx.bin' differs from " + out_of + b2 + " first at offset 5000 (0x00001388): " +
             hex_word(app1[5000], 2) + " in the entry, " + hex_word(flipped[5000], 2) + " in " + b2},
        {"the build output is shorter", unsigned_zip, &InspectRequest::app1_bin, b3, CheckResult::Failed,
         "'firstx.bin' holds more than the 10236 bytes of " + out_of + b3 + ", which it begins with"},
        {"the build output is longer", unsigned_zip, &InspectRequest::app1_bin, b4, CheckResult::Failed,
         "'firstx.bin' holds 10240 bytes, which begin the 10244 bytes of " + out_of + b4},
        {"the build output is empty", unsigned_zip, &InspectRequest::app1_bin, b5, CheckResult::Failed,
         "'firstx.bin' holds more than the 0 bytes of " + out_of + b5 + ", which it begins with"},
        {"a slot the record does not describe", unsigned_zip, &InspectRequest::image_update_bin, b1,
         CheckResult::Failed,
         "the record describes no image here (its size is erased); " + b1 + " was given"},
        {"application 2 missing: no entry is left for it", without_app2, &InspectRequest::app2_bin,
         path(APP2), CheckResult::Failed, "no image entry is left to compare with " + out_of + path(APP2)},
        {"no record to tell the images by", without_record, &InspectRequest::app1_bin, b1,
         CheckResult::Skipped, "no usable record"},
    };
    for (const Case& c : cases) {
        InspectRequest request;
        request.file = c.package;
        request.*c.option = c.build;
        const Inspection r = inspect(request);
        // Derives the check's name from the option the row sets. The last branch takes whatever is
        // left, so a row with another option would need a branch of its own.
        const std::string check = c.option == &InspectRequest::app1_bin   ? "app1_bin"
                                  : c.option == &InspectRequest::app2_bin ? "app2_bin"
                                                                          : "image_update_bin";
        EXPECT_EQ(check_named(r, check).result, c.result) << c.what;
        EXPECT_EQ(check_named(r, check).detail, c.detail) << c.what;
        // The check comes right after the image checks, and only when asked for.
        const auto at =
            std::find_if(r.checks.begin(), r.checks.end(), [&](const Check& k) { return k.check == check; });
        // check_named above has already thrown if the check were absent, so `at` points to it
        // here. Its predecessor being image_update_image fixes its place in the report, and the
        // count after this shows that build outputs which were not given add no checks.
        EXPECT_EQ(std::prev(at)->check, "image_update_image") << c.what;
        EXPECT_EQ(std::count_if(r.checks.begin(), r.checks.end(),
                                [](const Check& k) { return k.check.ends_with("_bin"); }),
                  1)
            << c.what;
    }
}

TEST_F(Inspect, OptionsForAnotherKindOfFileAreRefused) {
    const std::string record = path("unsigned/dfu_setting.dat");
    const std::string package = path("unsigned.zip");
    const std::string boot = path("boot.bin");
    struct Case {
        std::string file;
        std::function<void(InspectRequest&)> option;
        std::string message;
    };
    // The options are set through functions because their types differ: some are file names,
    // others flags. The last row differs in kind: the file is a fitting one, but the flag means
    // nothing without --device_record.
    const Case cases[] = {
        {package, [](InspectRequest& r) { r.bank2_bin = path(APP1); },
         "--bank2_bin applies to boot settings records only; " + package + " is an OTA package"},
        {record, [](InspectRequest& r) { r.image_update_bin = path(APP1); },
         "--image_update_bin applies to boot settings records and OTA packages only; " + record +
             " is an OTA settings record"},
        {boot, [](InspectRequest& r) { r.app1_bin = path(APP1); },
         "--app1_bin applies to OTA packages only; " + boot + " is a boot settings record"},
        {record, [](InspectRequest& r) { r.app2_bin = path(APP2); },
         "--app2_bin applies to OTA packages only; " + record + " is an OTA settings record"},
        {boot, [](InspectRequest& r) { r.require_signature = true; },
         "--require_signature applies to OTA settings records and OTA packages only; " + boot +
             " is a boot settings record"},
        {boot, [](InspectRequest& r) { r.device_record = path("boot.bin"); },
         "--device_record applies to OTA settings records and OTA packages only; " + boot +
             " is a boot settings record"},
        {package, [](InspectRequest& r) { r.allow_downgrade = true; },
         "--allow_downgrade applies only with --device_record"},
    };
    for (const Case& c : cases) {
        InspectRequest request;
        request.file = c.file;
        c.option(request);
        try {
            inspect(request);
            ADD_FAILURE() << c.message;
        } catch (const UsageError& e) {
            // The refusal must be a UsageError. CommandStreamsAndExitStatuses shows the same
            // refusal on the command line, where it ends the run with status 2 and the usage line.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A build output that cannot be read ends the command, as an image for a record does.
    InspectRequest request;
    request.file = package;
    request.app1_bin = path("nosuch.bin");
    EXPECT_THROW(inspect(request), Error);
}

// The package's file, counting every byte the checks read of it.
class CountedFile final : public FdRandomAccess {
public:
    using FdRandomAccess::FdRandomAccess;
    // Counts the bytes asked for after the base class has delivered them, so a read that throws is
    // not counted.
    void read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        FdRandomAccess::read_at(offset, buffer);
        read += buffer.size();
    }
    // Mutable because read_at is const in the base class, while the count has to grow with each
    // read.
    mutable std::uint64_t read = 0;
};

// Every check of a package, its digests among them, comes from one read of
// the file: the data once, the directory and the end record's tail twice. A
// second inflating pass, or a digest read of its own, would read the data
// again. The image is large enough that its data dwarfs the rest.
TEST_F(Inspect, ThePackageIsReadOnceForEveryCheck) {
    const std::string d = dir->path();
    // 3145728 random bytes, which hardly compress, so the archive is about as large. The allowance
    // for reading the end of the file twice is small beside it.
    write_bytes(path("large.bin"), sample_image(std::size_t{3} << 20, 7));
    ASSERT_EQ(test::run_cli_here({"pack", "ota", path("large"), "--app1_start_address", "0x00010000",
                                  "--app1_version", "0x00000100", "--app1_bin", path("large.bin")})
                  .status,
              0);
    // `opened` owns the descriptor that `file` reads through, so it is declared first and thereby
    // destroyed last.
    const OpenedFile opened = open_regular_file(path("large.zip"));
    const CountedFile file(opened.fd.get(), opened.size, path("large.zip"));
    Inspection result;
    const InspectKeys keys;
    RecordChecks records(keys, result);
    const OptionText none;
    // Called directly and not through inspect(), because only this way can the test put its
    // counting file underneath. `records` was built on the same `result` as is passed here, so
    // both add to one list of checks. The three pointers to an empty option mean that no build
    // outputs were given.
    check_package(file, path("large.zip"), {&none, &none, &none}, records, result);
    EXPECT_EQ(check_named(result, "archive_crc").result, CheckResult::Ok);
    EXPECT_EQ(check_named(result, "app1_image").result, CheckResult::Ok);
    ASSERT_TRUE(result.layout);
    ASSERT_TRUE(result.file_sha256);
    EXPECT_EQ(sha256_text(*result.file_sha256), sha256sum(path("large.zip")));
    // The bound is one read of the whole file, plus a second look at its end and its directory. A
    // ZIP end record has 22 fixed bytes and a comment of up to 0xFFFF, so the tail comes to at
    // most 65557 bytes. Reading the image's three million bytes again would go far beyond that.
    EXPECT_LE(file.read, opened.size + 0xFFFF + 22 + result.layout->central_directory_size + 4);
}

TEST_F(Inspect, EveryDigestIsTheOneSha256sumGives) {
    const std::string d = dir->path();
    // An entry longer than any image is not read to its end: it has no digest.
    Parts parts = parts_of("signed");
    // Being an entry that does not belong to a package, it also makes the inspection fail. The
    // exit status of the runs below is therefore not asserted, only what they print.
    parts.emplace_back("notes.txt", sample_image(70000, 3));
    const std::string archive = zip_of(parts);
    ASSERT_EQ(run_program("unzip", {"-q", "-o", archive, "-d", "digests"}, d).status, 0);

    auto r = run_vorlax({"inspect", archive, "--json"}, d);
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["sha256"], sha256sum(archive));
    ASSERT_EQ(j["entry_sha256"].size(), parts.size());
    // Stops one short of the end: the last part is notes.txt, whose place in the list must be kept
    // and hold null, so that digests and entries still match by index.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        EXPECT_EQ(j["entry_sha256"][i], sha256sum(path("digests/" + parts[i].first))) << parts[i].first;
    EXPECT_TRUE(j["entry_sha256"][parts.size() - 1].is_null());

    // The text lists them as sha256sum does, so sha256sum -c checks them.
    r = run_vorlax({"inspect", archive}, d);
    EXPECT_NE(r.out.find("\nSHA-256: " + sha256sum(archive) + "\n"), std::string::npos) << r.out;
    const std::size_t block = r.out.find("\nEntry SHA-256:\n");
    ASSERT_NE(block, std::string::npos) << r.out;
    // The heading with its two newlines is 16 characters long, so the lines begin right at the
    // first entry.
    std::istringstream lines(r.out.substr(block + 16));
    std::string sums;
    std::string line;
    for (std::size_t i = 0; i < parts.size() && std::getline(lines, line); ++i) {
        // Dropping the two spaces of indent leaves a digest, two spaces and a name, the format
        // sha256sum -c reads. For the last entry, the 33 characters of the note are padded by 31
        // to 64, the width of a digest, so the names stay in one column.
        if (i + 1 < parts.size())
            sums += line.substr(2) + "\n";
        else
            EXPECT_EQ(line, "  " + std::string("(none: not read whole and intact)").append(31, ' ') +
                                "  notes.txt");
    }
    write_text(path("digests/sums.txt"), sums);
    // Run in the folder where the archive was unzipped, since the list holds bare names. The four
    // lines of output stand for the four entries with a digest, so a list that came out short
    // would not pass.
    const test::RunResult checked = run_program("sha256sum", {"-c", "sums.txt"}, path("digests"));
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 4) << checked.out;

    // A bare record is the whole file.
    for (const std::string file : {"signed/dfu_setting.dat", "boot.bin"}) {
        r = run_vorlax({"inspect", file, "--json"}, d);
        j = Json::parse(r.out);
        EXPECT_EQ(j["sha256"], sha256sum(path(file))) << file;
        EXPECT_FALSE(j.contains("entry_sha256")) << file;
        r = run_vorlax({"inspect", file}, d);
        EXPECT_NE(r.out.find("\nSHA-256: " + sha256sum(path(file)) + "\n"), std::string::npos) << r.out;
    }
    // The signature's scope is said only where there is a signature.
    EXPECT_TRUE(Json::parse(run_vorlax({"inspect", "signed/dfu_setting.dat", "--json"}, d).out)
                    .contains("signature_covers"));
    // A boot settings record carries a public key and no signature, so the sentence on what a
    // signature covers must be missing from its JSON and from its text.
    EXPECT_FALSE(
        Json::parse(run_vorlax({"inspect", "boot.bin", "--json"}, d).out).contains("signature_covers"));
    EXPECT_EQ(run_vorlax({"inspect", "boot.bin"}, d).out.find(SIGNATURE_COVERS), std::string::npos);
}

TEST_F(Inspect, RequireSignatureFailsWhatIsNotVerified) {
    Parts no_record = parts_of("signed");
    no_record.erase(no_record.begin());
    const std::string without_record = zip_of(no_record);
    struct Case {
        std::string file;
        const char* key;
        CheckResult required;  // the signature check with --require_signature
        std::string detail;
    };
    const std::string UNSIGNED =
        "unsigned: the signature field is erased, and --require_signature asks for a signed record";
    const Case cases[] = {
        {path("unsigned.zip"), "", CheckResult::Failed, UNSIGNED},
        {path("unsigned.zip"), "own.bin", CheckResult::Failed, UNSIGNED},
        {path("unsigned/dfu_setting.dat"), "", CheckResult::Failed, UNSIGNED},
        {path("signed.zip"), "", CheckResult::Failed,
         "signed, but left unverified: --require_signature asks for a verified signature, and no "
         "--public_key "
         "was given"},
        {without_record, "own.bin", CheckResult::Failed,
         "no usable record, so no signature: --require_signature asks for a signed record"},
        {path("signed.zip"), "own.bin", CheckResult::Ok,
         "verifies with the public key of " + path("own.bin")},
        {path("signed/dfu_setting.dat"), "own.bin", CheckResult::Ok,
         "verifies with the public key of " + path("own.bin")},
    };
    for (const Case& c : cases) {
        InspectRequest request;
        request.file = c.file;
        if (*c.key) request.public_key = path(c.key);
        // Copied and not bound to a reference, because the Inspection it comes from is a temporary
        // that ends with this statement. The same request is then run again with the option set,
        // so nothing else differs between the two results.
        const Check without = check_named(inspect(request), "signature");
        request.require_signature = true;
        const Check with = check_named(inspect(request), "signature");
        EXPECT_EQ(with.result, c.required) << c.file << " " << c.key;
        EXPECT_EQ(with.detail, c.detail) << c.file << " " << c.key;
        // It only ever turns a signature check that did not pass into a failure.
        if (without.result == CheckResult::Ok) {
            EXPECT_EQ(with.result, CheckResult::Ok) << c.file;
        } else {
            // Shows that the failure comes from the option: without it, the same file and key gave
            // a skipped check or a warning. The row without a record counts here too, as its
            // missing record is reported by other checks.
            EXPECT_NE(without.result, CheckResult::Failed) << c.file;
        }
    }
    const auto r = run_vorlax({"inspect", "unsigned.zip", "--require_signature"}, dir->path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unsigned.zip: 1 check failed: signature\n");
}

// --strict: a warning ends the run with status 2 once the report is out; a
// failure still ends it with status 1.
TEST_F(Inspect, StrictEndsARunThatOnlyWarned) {
    if (default_key_setting().empty()) GTEST_SKIP() << "built without a default key";
    const std::string d = dir->path();
    const std::string strict_end =
        "default.zip: 1 check warned: default_key_signature; warning treated as an error (--strict)\n";
    // The arguments grow from run to run: first plain, then with --strict, then with a wrong key
    // as well. The third run still has --strict in it, and that is how it shows a failure taking
    // precedence over the warning.
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"inspect", "default.zip"};
        if (json) args.emplace_back("--json");
        const auto plain = run_vorlax(args, d);
        EXPECT_EQ(plain.status, 0) << plain.err;
        args.emplace_back("--strict");
        const auto strict = run_vorlax(args, d);
        EXPECT_EQ(strict.status, 2) << json;
        // --strict changes the exit status and stderr but not the report, so the JSON still parses
        // and reads as it does without the option.
        EXPECT_EQ(strict.out, plain.out) << json;
        EXPECT_EQ(strict.err, strict_end);
        args.insert(args.end(), {"--public_key", "other.bin"});
        const auto failed = run_vorlax(args, d);
        EXPECT_EQ(failed.status, 1) << json;
        EXPECT_EQ(failed.err, "default.zip: 1 check failed: signature\n");
    }
}

// An ELF, HEX or S-record file is held against a record or a package as its
// flat image, and fails where the slot starts at another address than the
// image is linked for.
TEST(InspectImageFiles, FlatImageAndItsAddressAreHeldAgainstTheSlot) {
    // A folder of its own, as this test does not use the fixture and must not count on the suite's
    // folder existing.
    TempDir dir;
    const std::string firmware = SOURCE_DIR + "/tests/fixtures/firmware/";
    // The same flat image as a .bin, by objcopy, for a slot elsewhere.
    const std::string flat = dir / "flat.bin";
    // A flat binary carries no address. That is what lets the record below place the same bytes at
    // 0x00010000, while the ELF and HEX files are linked for 0x08010000. Gaps are filled with 0xff
    // here so that the bytes match the image vorlax makes of the linked formats.
    const test::RunResult objcopy = test::run_program(
        "/usr/bin/arm-none-eabi-objcopy", {"--gap-fill", "0xff", "-O", "binary", firmware + "app.elf", flat});
    ASSERT_EQ(objcopy.status, 0) << objcopy.err;
    const auto record = [&](const std::string& name, const std::string& address, const std::string& image) {
        const test::RunResult made =
            test::run_cli_here({"bootsetting", "generate", dir / name, "--bank1_start_address", address,
                                "--bank1_version", "0x1", "--bank1_activation", "yes", "--bank1_bin", image});
        // An ASSERT macro cannot stand here, as it returns without a value and this lambda returns
        // a path.
        EXPECT_EQ(made.status, 0) << made.err;
        return dir / name;
    };
    const test::RunResult packed =
        test::run_cli_here({"pack", "ota", dir / "pkg", "--app1_start_address", "0x08010000",
                            "--app1_version", "0x1", "--app1_bin", firmware + "app.elf"});
    ASSERT_EQ(packed.status, 0) << packed.err;

    struct Case {
        std::string file, check;
        OptionText InspectRequest::*option;
        std::string image;
        CheckResult result;
        std::string detail_start;
    };
    const std::string linked = record("linked.bin", "0x08010000", firmware + "app.hex");
    const std::string elsewhere = record("elsewhere.bin", "0x00010000", flat);
    // The record made from the HEX file is inspected against the ELF file, and the package made
    // from the ELF file against the HEX file, so the formats must flatten to the same bytes. In
    // the middle row the bytes agree as well, and the address is all that fails.
    for (const Case& c : {
             Case{linked, "bank1_image", &InspectRequest::bank1_bin, firmware + "app.elf", CheckResult::Ok,
                  firmware + "app.elf has 2064 bytes"},
             Case{elsewhere, "bank1_image", &InspectRequest::bank1_bin, firmware + "app.srec",
                  CheckResult::Failed,
                  firmware +
                      "app.srec is linked for 0x08010000, not 0x00010000, where the record starts bank1"},
             Case{dir / "pkg.zip", "app1_bin", &InspectRequest::app1_bin, firmware + "app.hex",
                  CheckResult::Ok, "'app.bin' is byte for byte the build output " + firmware + "app.hex"},
         }) {
        InspectRequest request;
        request.file = c.file;
        request.*c.option = c.image;
        const Inspection inspection = inspect(request);
        const Check& check = check_named(inspection, c.check);
        EXPECT_EQ(check.result, c.result) << c.image << ": " << check.detail;
        // Only the start of the detail is compared, so the table can leave out how a message goes
        // on.
        EXPECT_EQ(check.detail.substr(0, c.detail_start.size()), c.detail_start);
    }
}

// Each image of the package (app1 at 0x00010000 version 0x100, app2 at
// 0x00040000 version 0x200) is held against its bank of the record a device
// holds: the address it must start at, the version it must not go below.
TEST_F(Inspect, APackageIsHeldAgainstTheBanksOfTheDeviceRecord) {
    // An empty Bank leaves both texts unset, and the record then holds erased words for that bank.
    // The row for a device without bank 2 is made this way.
    struct Bank {
        OptionText start_address, version;
    };
    const auto device_record = [](const std::string& name, const Bank& bank1, const Bank& bank2) {
        BootsettingTexts t;
        // Bank 1 gets an image file and bank 2 only an address and a version, which is enough,
        // because the comparison with a package looks at just those two fields.
        t.bank1.image = {bank1.start_address, bank1.version, path(APP1)};
        t.bank2.image.start_address = bank2.start_address;
        t.bank2.image.version = bank2.version;
        write_bytes(path(name), Bootsettings().generate(t));
        return path(name);
    };
    // Each version is one below that of the package's image, 0xff against 0x100 and 0x1ff against
    // 0x200. The smallest possible step up must already count as newer.
    const Bank bank1 = {"0x00010000", "0x000000ff"};
    const Bank bank2 = {"0x00040000", "0x000001ff"};
    const std::string app1_ok =
        "app1 starts at 0x00010000 as bank1 does, version 0x00000100 above bank1's 0x000000ff";
    const std::string app2_ok =
        "app2 starts at 0x00040000 as bank2 does, version 0x00000200 above bank2's 0x000001ff";
    struct Case {
        const char* what;
        std::string record;
        bool allow_downgrade;
        CheckResult result;
        std::string detail;  // after "against <record>: "
    };
    // All the records are written while this table is initialized, in the order of the rows. The
    // downgrade row relies on that, as it names the dev_newer.bin written by the row before it.
    // The last row shows that an equal version warns even when downgrades are allowed.
    const Case cases[] = {
        {"both banks where the images start, both versions newer", device_record("dev_ok.bin", bank1, bank2),
         false, CheckResult::Ok, app1_ok + "; " + app2_ok},
        {"app2 linked for another address than bank 2's",
         device_record("dev_bank2.bin", bank1, {"0x00050000", "0x000001ff"}), false, CheckResult::Failed,
         app1_ok + "; app2 starts at 0x00040000, but bank2 at 0x00050000, version 0x00000200 above bank2's "
                   "0x000001ff"},
        {"a device without bank 2", device_record("dev_one.bin", bank1, {}), false, CheckResult::Failed,
         app1_ok +
             "; app2 starts at 0x00040000, but bank2 has no start address (erased), version 0x00000200, "
             "bank2 holds no version to compare with (erased)"},
        {"app1 older than bank 1's", device_record("dev_newer.bin", {"0x00010000", "0x00000101"}, bank2),
         false, CheckResult::Failed,
         "app1 starts at 0x00010000 as bank1 does, version 0x00000100 below bank1's 0x00000101: a rollback "
         "(--allow_downgrade allows it); " +
             app2_ok},
        {"app1 older than bank 1's, downgrade allowed", path("dev_newer.bin"), true, CheckResult::Ok,
         "app1 starts at 0x00010000 as bank1 does, version 0x00000100 below bank1's 0x00000101: a downgrade, "
         "allowed by --allow_downgrade; " +
             app2_ok},
        {"app1 of bank 1's own version", device_record("dev_same.bin", {"0x00010000", "0x00000100"}, bank2),
         true, CheckResult::Warning,
         "app1 starts at 0x00010000 as bank1 does, version 0x00000100 equals bank1's 0x00000100: the same "
         "version again; " +
             app2_ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InspectRequest request;
        request.file = path("unsigned.zip");
        request.device_record = c.record;
        request.allow_downgrade = c.allow_downgrade;
        const Inspection inspection = inspect(request);
        const Check& check = check_named(inspection, "device_record");
        EXPECT_EQ(check.result, c.result);
        // The detail goes through both images even after one of them has failed, so a user sees
        // everything that is wrong with the package in one run.
        EXPECT_EQ(check.detail, "against " + c.record + ": " + c.detail);
        // Nothing else of the package depends on the device record.
        EXPECT_EQ(inspection.failed_count(), c.result == CheckResult::Failed ? 1u : 0u);
    }

    // The text report's line, and JSON's addresses and versions compared.
    InspectRequest request;
    request.file = path("signed.zip");
    request.device_record = path("dev_bank2.bin");
    // The device's record can serve as the key file too, but this one was generated without a
    // public key. Its erased field therefore ends the inspection with an Error before there is any
    // result. boot.bin was generated with own.bin's key and works in its place.
    request.public_key = path("dev_bank2.bin");
    EXPECT_THROW(inspect(request), Error);  // its key field is erased
    request.public_key = path("boot.bin");
    const Inspection inspection = inspect(request);
    EXPECT_EQ(inspection.checks.back().check, "device_record");
    std::ostringstream text;
    print_inspection(inspection, text);
    EXPECT_NE(
        text.str().find("\n  FAILED   device_record          against " + path("dev_bank2.bin") + ": app1 "),
        std::string::npos)
        << text.str();
    std::ostringstream json;
    print_inspection_json(inspection, json);
    const Json j = Json::parse(json.str());
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["device_record"]["file"], path("dev_bank2.bin"));
    // The images carry results of their own: app1 stays "ok" although the check as a whole failed
    // because of app2. The addresses and versions are numbers here, so a script need not take the
    // text apart.
    EXPECT_EQ(j["device_record"]["images"], Json::array({{{"slot", "app1"},
                                                          {"bank", "bank1"},
                                                          {"result", "ok"},
                                                          {"start_address", 0x00010000},
                                                          {"bank_start_address", 0x00010000},
                                                          {"version", 0x100},
                                                          {"bank_version", 0xff}},
                                                         {{"slot", "app2"},
                                                          {"bank", "bank2"},
                                                          {"result", "failed"},
                                                          {"start_address", 0x00040000},
                                                          {"bank_start_address", 0x00050000},
                                                          {"version", 0x200},
                                                          {"bank_version", 0x1ff}}}));
    // Without the option, no such key.
    std::ostringstream plain;
    // Signed with the key that boot.bin holds but with no device record given, so the missing key
    // in the JSON is due to the option alone.
    print_inspection_json(inspect_file(path("signed.zip"), "boot.bin"), plain);
    EXPECT_FALSE(Json::parse(plain.str()).contains("device_record"));
}

}  // namespace
}  // namespace vorlax
