#include "inspect/inspect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/hex_text.h"
#include "base/printable_text.h"
#include "crc/crc32_2.h"
#include "keys/signing.h"
#include "records/record_writer.h"
#include "support/test_support.h"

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

const std::string SOURCE_DIR = VORLAX_SOURCE_DIR;

std::set<std::string> with_result(const Inspection& inspection, CheckResult result) {
    std::set<std::string> names;
    for (const Check& c : inspection.checks) {
        if (c.result == result) names.insert(c.check);
    }
    return names;
}

const Check& check_named(const Inspection& inspection, const std::string& name) {
    const auto found = std::find_if(inspection.checks.begin(), inspection.checks.end(),
                                    [&](const Check& c) { return c.check == name; });
    if (found == inspection.checks.end()) throw std::runtime_error("no check " + name);
    return *found;
}

// Stores the CRC of everything after the first word in it, as every record holds.
void reseal(Bytes& record) {
    put_le32(record.data(), CRC32_2().from_array(std::span(record).subspan(4)));
}

// Sample firmware that neither compresses away nor repeats.
Bytes sample_image(std::size_t size, std::uint32_t seed) {
    Bytes data(size);
    for (std::uint8_t& b : data) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return data;
}

// Keys, images, packages and records written once by the vorlax binary for
// the whole suite, and the means to rebuild packages from their parts.
class Inspect : public ::testing::Test {
protected:
    // Both image names have ten bytes, so a test can rename an entry in
    // place to any other name of ten bytes.
    static constexpr const char* APP1 = "firstx.bin";
    static constexpr const char* APP2 = "second.bin";

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        const std::string d = dir->path();
        write_bytes(path(APP1), sample_image(10240, 1));
        write_bytes(path(APP2), sample_image(4096, 2));
        const auto ok = [](const test::RunResult& r) {
            if (r.status != 0) throw std::runtime_error("fixture: " + r.err);
        };
        ok(run_vorlax({"keys", "generate-private-key", "own.pem"}, d));
        ok(run_vorlax({"keys", "generate-public-key", "own", "--private_key", "own.pem"}, d));
        ok(run_vorlax({"keys", "generate-public-key", "other", "--private_key",
                       SOURCE_DIR + "/tests/fixtures/test_only_key.pem"},
                      d));
        ok(run_vorlax({"keys", "generate-public-key", "default", "--private_key", default_key()}, d));
        ok(run_program("openssl", {"ec", "-in", "own.pem", "-pubout", "-out", "own_public.pem"}, d));
        ok(run_program("openssl", {"pkcs8", "-topk8", "-nocrypt", "-in", "own.pem", "-out", "own_pkcs8.pem"},
                       d));

        const std::vector<std::string> images = {
            "--app1_start_address", "0x00010000", "--app1_version", "0x00000100", "--app1_bin", APP1,
            "--app2_start_address", "0x00040000", "--app2_version", "0x00000200", "--app2_bin", APP2};
        const auto pack = [&](std::vector<std::string> args) {
            args.insert(args.end(), images.begin(), images.end());
            ok(run_vorlax(args, d));
        };
        pack({"pack", "ota", "unsigned"});
        pack({"pack", "otawithsigning", "signed", "--private_key", "own.pem"});
        pack({"pack", "otawithsigning", "default", "--private_key", default_key()});
        for (const std::string name : {"unsigned", "signed"}) {
            ok(run_program("unzip", {"-q", name + ".zip", "-d", name}, d));
        }

        const std::vector<std::string> bank1 = {
            "bootsetting", "generate",        "",           "--bank1_start_address",
            "0x00010000",  "--bank1_version", "0x00000100", "--bank1_activation",
            "yes",         "--bank1_bin",     APP1};
        std::vector<std::string> keyed = bank1;
        keyed[2] = "boot.bin";
        keyed.insert(keyed.end(), {"--public_key_file", "own.bin"});
        ok(run_vorlax(keyed, d));
        std::vector<std::string> keyless = bank1;
        keyless[2] = "boot_keyless.bin";
        ok(run_vorlax(keyless, d));
    }

    static void TearDownTestSuite() { dir.reset(); }

    static std::string path(const std::string& name) { return *dir / name; }
    static std::string default_key() { return SOURCE_DIR + "/keys/default_key.pem"; }

    // The parts of a package as vorlax wrote it, in its archive order.
    using Parts = std::vector<std::pair<std::string, Bytes>>;
    static Parts parts_of(const std::string& package) {
        Parts parts;
        for (const std::string name : {"dfu_setting.dat", APP1, APP2, "config.txt"})
            parts.emplace_back(name, read_bytes((fs::path(path(package)) / name).string()));
        return parts;
    }
    static Bytes& part(Parts& parts, const std::string& name) {
        return std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; })
            ->second;
    }

    // An archive written by Info-ZIP's zip from `parts`, in their order; a
    // name ending in "/" becomes a folder entry.
    static std::string zip_of(const Parts& parts, const std::vector<std::string>& zip_options = {}) {
        static int made = 0;
        const std::string folder = path("zip" + std::to_string(++made));
        fs::create_directory(folder);
        std::vector<std::string> args = {"-q", "-X"};
        args.insert(args.end(), zip_options.begin(), zip_options.end());
        args.push_back("../zip" + std::to_string(made) + ".zip");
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
        std::size_t replaced = 0;
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + 1), ++replaced)
            bytes.replace(at, from.size(), to);
        if (replaced != 2 || from.size() != to.size()) throw std::runtime_error("rename of " + from);
        std::string out = archive + ".renamed.zip";
        write_text(out, bytes);
        return out;
    }

    static Inspection inspect_file(const std::string& file, const std::string& key = "") {
        InspectRequest request;
        request.file = file;
        if (!key.empty()) request.public_key = path(key);
        return inspect(request);
    }

    static inline std::unique_ptr<TempDir> dir;
};

TEST_F(Inspect, EachTamperingFailsExactlyItsCheck) {
    const auto tampered = [](const std::string& package, const std::function<void(Parts&)>& change) {
        Parts parts = parts_of(package);
        change(parts);
        return zip_of(parts);
    };
    // One bit of the record flipped, its CRC recomputed or not.
    const auto record_bit = [&](const std::string& package, std::size_t offset, bool resealed) {
        return tampered(package, [&](Parts& p) {
            Bytes& record = part(p, "dfu_setting.dat");
            record[offset] ^= 0x10;
            if (resealed) reseal(record);
        });
    };
    struct Case {
        const char* what;
        std::function<std::string()> package;
        const char* key;
        std::set<std::string> failed;
    };
    const Case cases[] = {
        {"untouched, unsigned", [] { return path("unsigned.zip"); }, "", {}},
        {"untouched, signed, right key", [] { return path("signed.zip"); }, "own.bin", {}},
        {"signed, wrong key", [] { return path("signed.zip"); }, "other.bin", {"signature"}},
        {"rebuilt by zip, images in the other order",
         [] {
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
    const std::string archive = zip_of(parts_of("unsigned"));
    // Names that extractors also read two ways (a backslash is a folder to
    // some, names alike but for case are one file on most disks) fail the
    // archive's layout too.
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"control character", std::string("firs\x01x.bin"), false},
        {"backslash", "firs\\x.bin", true},
        {"parent folder", "../stx.bin", false},
        {"absolute", "/irstx.bin", false},
        {"below the root", "firs/x.bin", false},
        {"duplicate name", APP2, true},
        {"clash but for case", "SECOND.BIN", true},
        {"clash with config.txt but for case", "CONFIG.TXT", true},
    };
    for (const auto& [what, name, two_readings] : cases) {
        const Inspection r = inspect_file(renamed(archive, APP1, name));
        std::set<std::string> failed = {"entry_names"};
        if (two_readings) failed.insert("archive_layout");
        EXPECT_EQ(with_result(r, CheckResult::Failed), failed) << what;
        const std::string quoted = std::string("'").append(printable_text(name)).append("'");
        EXPECT_NE(check_named(r, "entry_names").detail.find(quoted), std::string::npos)
            << what << ": " << check_named(r, "entry_names").detail;
    }
}

TEST_F(Inspect, ArchiveIntegrityIsCheckedApartFromTheImages) {
    const std::string archive = zip_of(parts_of("unsigned"));
    const std::string bytes = read_text(archive);
    // The stored CRC-32 of config.txt, in its local header (offset 14) and in
    // the central directory (offset 16): the data is intact, the archive not.
    std::string crc_altered = bytes;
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
    data_altered[bytes.find(APP1) + 10 + 5000] ^= 1;
    write_text(archive + ".data.zip", data_altered);
    r = inspect_file(archive + ".data.zip");
    EXPECT_EQ(with_result(r, CheckResult::Failed),
              (std::set<std::string>{"app1_image", "archive_crc", "archive_layout"}));
}

TEST_F(Inspect, AnEntryInflatingBeyondItsStatedSizeIsReadOnlyToTheLimit) {
    // 16 MiB of zeros deflate to a few KiB; the archive then claims 10240 bytes.
    Parts parts = parts_of("unsigned");
    part(parts, APP1) = Bytes(std::size_t{16} << 20, 0);
    std::string bytes = read_text(zip_of(parts));
    const std::size_t local = bytes.find(APP1) - 30;
    const std::size_t central = bytes.find(APP1, bytes.find("PK\x01\x02")) - 46;
    put_le32(reinterpret_cast<std::uint8_t*>(bytes.data()) + local + 22, 10240);
    put_le32(reinterpret_cast<std::uint8_t*>(bytes.data()) + central + 24, 10240);
    write_text(path("bomb.zip"), bytes);

    const Inspection r = inspect_file(path("bomb.zip"));
    EXPECT_EQ(with_result(r, CheckResult::Failed),
              (std::set<std::string>{"app1_image", "archive_crc", "archive_layout"}));
    EXPECT_EQ(check_named(r, "app1_image").detail,
              "the record gives 10240 bytes with CRC " +
                  hex_word(CRC32_2().from_array(read_bytes(path(APP1)))) +
                  "; 'firstx.bin' holds more than 65536 bytes");
    EXPECT_EQ(check_named(r, "archive_crc").detail,
              "'firstx.bin' states 10240 bytes but holds more than 65536");
}

TEST_F(Inspect, TheDefaultKeyWarnsWithAndWithoutItsPublicKey) {
    if (default_key_setting().empty()) GTEST_SKIP() << "built without a default key";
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
        std::vector<std::pair<OptionText InspectRequest::*, std::string>> options;
        std::set<std::string> failed, warned;
    };
    const auto put_key = [](const Bytes& key) {
        return [key](Bytes& r) { std::copy(key.begin(), key.end(), r.begin() + 128); };
    };
    const auto key = [](const char* file) {
        return std::pair{&InspectRequest::public_key, std::string(file)};
    };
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
    EXPECT_TRUE(keyed.ok());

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
    };
    for (const auto& [key, message] : cases) {
        try {
            inspect_file(path("signed.zip"), key);
            ADD_FAILURE() << key;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), path(key) + message);
        }
    }
}

// The command end to end: what lands on each stream, and the exit status.
TEST_F(Inspect, CommandStreamsAndExitStatuses) {
    const std::string d = dir->path();
    write_bytes(path("short.bin"), Bytes(100, 0));
    {
        // Sparse: refused by its size without being read.
        write_bytes(path("huge.bin"), {});
        std::filesystem::resize_file(path("huge.bin"), std::uintmax_t{1} << 32);
    }
    const std::string signed_zip = read_text(path("signed.zip"));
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
        for (const bool json : {false, true}) {
            std::vector<std::string> args = {"inspect"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (json) args.emplace_back("--json");
            const auto r = run_vorlax(args, d);
            const std::string shown = c.args[0] + (json ? " --json" : "");
            EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
            EXPECT_TRUE(r.err.starts_with(c.err)) << shown << ": " << r.err;
            if (c.status == 2) {
                EXPECT_EQ(r.out, "") << shown;
            } else if (json) {
                // One object and nothing else, whether or not the file could be read.
                const Json j = Json::parse(r.out);
                EXPECT_EQ(j["ok"], c.status == 0) << shown;
                EXPECT_EQ(j["file"], c.args[0]) << shown;
                if (!j.contains("checks")) {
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
    write_text(path("abc.bin"), "abc");
    ASSERT_EQ(run_vorlax({"pack", "ota", "abc", "--app1_start_address", "0x00001000", "--app1_version",
                          "0x00000100", "--app1_bin", "abc.bin"},
                         d)
                  .status,
              0);
    ASSERT_EQ(
        run_vorlax({"bootsetting", "generate", "abc_boot.bin", "--bank1_start_address", "0x00001000",
                    "--bank1_version", "0x00000100", "--bank1_activation", "yes", "--bank1_bin", "abc.bin"},
                   d)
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
    EXPECT_EQ(j["record"]["slots"][0], Json({{"name", "app1"},
                                             {"present", true},
                                             {"start_address", 0x1000},
                                             {"size", 3},
                                             {"crc", 0x9B73448Cu},
                                             {"version", 0x100}}));
    EXPECT_EQ(j["record"]["slots"][1]["present"], false);
    EXPECT_EQ(j["record"]["slots"][2]["size"], 0xFFFFFFFFu);
    EXPECT_EQ(j["record"]["signed"], false);
    EXPECT_EQ(j["record"]["signature"], std::string(128, 'f'));
    std::vector<std::string> names;
    for (const Json& c : j["checks"]) {
        names.push_back(c["check"]);
        EXPECT_TRUE(c["result"] == "ok" || c["result"] == "skipped") << c;
        EXPECT_TRUE(c["detail"].is_string()) << c;
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"archive_layout", "record_entry", "record_crc", "entries",
                                        "entry_names", "app1_image", "app2_image", "image_update_image",
                                        "config_txt", "archive_crc", "signature", "default_key_signature"}));

    r = run_vorlax({"inspect", "abc_boot.bin", "--json"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    j = Json::parse(r.out);
    EXPECT_EQ(j["kind"], "boot_settings");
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
    const std::string escape_name = "\x1b[31mx.bin";
    const std::string invalid_name = "sec\xffnd.bin";
    const std::string archive =
        renamed(renamed(zip_of(parts_of("unsigned")), APP1, escape_name), APP2, invalid_name);

    auto r = run_vorlax({"inspect", archive}, d);
    EXPECT_EQ(r.status, 1) << r.err;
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

}  // namespace
}  // namespace vorlax
