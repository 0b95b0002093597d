// `vorlax pack sign` as a release pipeline uses it: it signs exactly the
// package it checked, changes nothing but the record entry, and refuses an
// archive that readers could read in more than one way. Python's zipfile and
// `vorlax inspect --public_key` judge the results. `pack digest` and
// `pack attach-signature` do the same with a signer elsewhere, played by the
// openssl command line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/held_run.h"
#endif
#include "base/error.h"
#include "release/package_signing.h"
#include "support/test_support.h"
#include "support/zip_bytes.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_bytes;
using test::write_text;

// Every entry as Python's zipfile reads it: its name, date, attributes, CRC,
// sizes, both extra fields and, for all but the record, the SHA-256 of its
// local entry's raw bytes (header, data, descriptor) and of its central
// entry with the offset field blanked. One line per entry.
constexpr const char* DESCRIBE = R"(
import hashlib, struct, sys, zipfile
data = open(sys.argv[1], 'rb').read()
z = zipfile.ZipFile(sys.argv[1])
infos = z.infolist()
cd = struct.unpack('<I', data[-6:-2])[0]
at = cd
for i, info in enumerate(infos):
    end = infos[i + 1].header_offset if i + 1 < len(infos) else cd
    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])
    central = bytearray(data[at:at + 46 + n + m + k])
    at += len(central)
    central[42:46] = b'\0\0\0\0'
    line = [info.filename, str(info.date_time), hex(info.external_attr), info.extra.hex(), str(info.compress_type)]
    if info.filename != 'dfu_setting.dat':
        line += [hashlib.sha256(data[info.header_offset:end]).hexdigest(), hashlib.sha256(central).hexdigest()]
    print(' '.join(line))
)";

class PackageSigning : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(dir / "app1.bin", std::string(70000, 'a') + "first");
        write_text(dir / "app2.bin", "second image");
        // The inputs are made in this process: their runs are not the point.
        ASSERT_EQ(test::run_cli_here({"keys", "generate-private-key", dir / "k.pem"}).status, 0);
        ASSERT_EQ(
            test::run_cli_here({"keys", "generate-public-key", dir / "k", "--private_key", dir / "k.pem"})
                .status,
            0);
    }

    test::RunResult pack(const std::string& name) {
        return test::run_cli_here({"pack", "ota", dir / name, "--app1_start_address", "0x00001000",
                                   "--app1_version", "0x00000100", "--app1_bin", dir / "app1.bin",
                                   "--app2_start_address", "0x00040000", "--app2_version", "0x00000200",
                                   "--app2_bin", dir / "app2.bin"});
    }

    std::string describe(const std::string& archive) {
        const auto r = run_program("/usr/bin/python3", {"-c", DESCRIBE, archive}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The lines of `describe` but the record's.
    static std::string others(const std::string& description) {
        std::string kept;
        std::size_t at = 0;
        while (at < description.size()) {
            const std::size_t end = description.find('\n', at);
            const std::string line = description.substr(at, end - at + 1);
            if (!line.starts_with("dfu_setting.dat ")) kept += line;
            at = end + 1;
        }
        return kept;
    }

    // The record entry's bytes, as unzip reads them.
    std::vector<std::uint8_t> record_of(const std::string& archive) {
        const auto r = run_program("unzip", {"-p", archive, "dfu_setting.dat"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return {r.out.begin(), r.out.end()};
    }

    void expect_signed_by_k(const std::string& archive) {
        const auto r = run_vorlax({"inspect", archive, "--public_key", "k.bin"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("signature"), std::string::npos);
    }

    TempDir dir;
};

TEST_F(PackageSigning, OnlyTheRecordChangesWhateverWroteThePackage) {
    ASSERT_EQ(pack("pkg").status, 0);
    // The same entries rewritten by Info-ZIP's zip (its extra fields, another
    // order) and by Python streaming to a pipe (data descriptors).
    fs::create_directory(dir / "x");
    ASSERT_EQ(run_program("unzip", {"-q", "pkg.zip", "-d", "x"}, dir.path()).status, 0);
    ASSERT_EQ(
        run_program("sh", {"-c", "cd x && zip -q ../by-zip.zip dfu_setting.dat app1.bin app2.bin config.txt"},
                    dir.path())
            .status,
        0);
    const char* streamed = R"(
import sys, zipfile
class Pipe:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as out, zipfile.ZipFile(Pipe(out), 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ['dfu_setting.dat', 'app1.bin', 'app2.bin', 'config.txt']:
        z.write('x/' + name, name)
)";
    ASSERT_EQ(run_program("/usr/bin/python3", {"-c", streamed, "streamed.zip"}, dir.path()).status, 0);

    for (const std::string archive : {"pkg.zip", "by-zip.zip", "streamed.zip"}) {
        SCOPED_TRACE(archive);
        const std::string before = describe(archive);
        const auto r = run_vorlax({"pack", "sign", archive, "--private_key", "k.pem", "--output", "out.zip"},
                                  dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string after = describe("out.zip");
        EXPECT_EQ(others(after), others(before));
        // The record entry keeps its date, attributes and extra field.
        EXPECT_EQ(after.substr(0, after.find('\n')), before.substr(0, before.find('\n')));
        expect_signed_by_k("out.zip");
        fs::remove(dir / "out.zip");
    }
}

// Signed many times, the package gets records whose deflated sizes differ,
// so what follows the record lands where the copy made during the checks put
// it, or is moved there: every result reads whole, and all but its record
// entry is the package's own.
TEST_F(PackageSigning, EverySignatureGivesTheSamePackageButItsRecord) {
    ASSERT_EQ(pack("pkg").status, 0);
    constexpr int ROUNDS = 16;
    std::vector<std::string> args = {"-c", R"(
import sys, zipfile
describe = sys.argv[1]
for path in sys.argv[2:]:
    if zipfile.ZipFile(path).testzip() is not None: print('damaged', path)
    sys.argv = ['-', path]
    exec(describe)
)",
                                     DESCRIBE};
    std::string expected;
    for (int i = 0; i < ROUNDS; ++i) {
        const std::string out = dir / ("signed" + std::to_string(i) + ".zip");
        std::ostringstream shown;
        sign_ota_package(dir / "pkg.zip", dir / "k.pem", out, shown);
        args.push_back(out);
        expected += others(describe("pkg.zip"));
    }
    const auto r = run_program("/usr/bin/python3", args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(others(r.out), expected);
}

// The names in `folder`, for what a run leaves behind.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A package whose directory reads well, so its copy begins at once, but
// whose checks fail: the copy begun is removed, nothing else is written and
// the package stays as it was, for a new output and in place alike.
TEST_F(PackageSigning, APackageThatFailsItsChecksLeavesNothingOfItsCopy) {
    ASSERT_EQ(pack("pkg").status, 0);
    std::vector<std::uint8_t> bytes = read_bytes(dir / "pkg.zip");
    // The CRC-32 of app1.bin's central entry, 30 bytes before its name there.
    const std::string name = "app1.bin";
    const auto at = std::find_end(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    *(at - 30) ^= 0x01;
    write_bytes(dir / "pkg.zip", bytes);
    write_bytes(dir / "raw.sig", std::vector<std::uint8_t>(64, 0x11));
    const std::vector<std::string> before = names_in(dir.path());
    const std::string package = dir / "pkg.zip";

    struct Case {
        const char* what;
        std::function<void(std::ostream&)> run;
    };
    const Case cases[] = {
        {"pack sign, a new output",
         [&](std::ostream& out) { sign_ota_package(package, dir / "k.pem", dir / "out.zip", out); }},
        {"pack sign, in place",
         [&](std::ostream& out) { sign_ota_package(package, dir / "k.pem", {}, out); }},
        {"pack attach-signature, in place",
         [&](std::ostream& out) { attach_signature(package, dir / "raw.sig", dir / "k.bin", {}, out); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        try {
            c.run(out);
            ADD_FAILURE() << "signed";
        } catch (const Error& e) {
            // Refused as the checks refuse it (by the layout or by libzip): not by the copy.
            EXPECT_TRUE(std::string(e.what()).starts_with(package + ": ")) << e.what();
        }
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(read_bytes(dir / "pkg.zip"), bytes);
    }
}

#ifndef _WIN32  // file modes and the umask are POSIX's
TEST_F(PackageSigning, ThePackageKeepsItsModeAndTheRecordItsDate) {
    ASSERT_EQ(pack("pkg").status, 0);
    ::chmod((dir / "pkg.zip").c_str(), 0600);
    const std::string before = describe("pkg.zip");
    const auto r = run_program(
        "env",
        {"SOURCE_DATE_EPOCH=86400000", VORLAX_BINARY, "pack", "sign", "pkg.zip", "--private_key", "k.pem"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pkg.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(describe("pkg.zip").substr(0, before.find('\n')), before.substr(0, before.find('\n')));
    expect_signed_by_k("pkg.zip");

    // A new output follows the umask.
    const auto o = run_program("sh",
                               {"-c", std::string("umask 027 && exec ") + VORLAX_BINARY +
                                          " pack sign pkg.zip --private_key k.pem --output new.zip"},
                               dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(::stat((dir / "new.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}
#endif

TEST_F(PackageSigning, AnArchiveWithASecondReadingIsNeverSigned) {
    ASSERT_EQ(pack("pkg").status, 0);
    std::vector<std::uint8_t> bytes = read_bytes(dir / "pkg.zip");
    // The end record's comment claims more bytes than follow it, and a
    // second end record comes after: two readers, two archives.
    const std::vector<std::uint8_t> end(bytes.end() - 22, bytes.end());
    bytes[bytes.size() - 2] = 40;
    bytes.insert(bytes.end(), 8, 'x');
    bytes.insert(bytes.end(), end.begin(), end.end());
    write_bytes(dir / "two.zip", bytes);

    const auto r =
        run_vorlax({"pack", "sign", "two.zip", "--private_key", "k.pem", "--output", "out.zip"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the package fails its checks, not signed: archive_layout"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    EXPECT_EQ(read_bytes(dir / "two.zip"), bytes);
}

// 4 MB whose record states its true 4.1 GB: refused by its stated size,
// without inflating it, by every command that checks a package first.
TEST_F(PackageSigning, ADeflateBombIsRefusedAtOnce) {
    write_text(dir / "bomb.zip", test::record_bomb_package(4'100'000'000));
    const std::vector<std::string> runs[] = {
        {"pack", "digest", "bomb.zip", "--output", "out.bin"},
        {"pack", "sign", "bomb.zip", "--private_key", "k.pem", "--output", "out.zip"},
    };
    const char* refusals[] = {"no digest given", "not signed"};
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const auto r = run_vorlax(runs[i], dir.path());
        EXPECT_EQ(r.status, 1) << runs[i][1];
        EXPECT_EQ(r.err, std::string("bomb.zip: the package fails its checks, ") + refusals[i] +
                             ": archive_layout, record_entry\n");
        EXPECT_FALSE(fs::exists(dir / runs[i].back()));
    }
}

// A version 2 package that carries the signed record and configuration text
// of version 1 as images named "dfu_setting.dat." and "config.txt.": on
// Windows, which drops the trailing dots, it extracts as version 1.
TEST_F(PackageSigning, APackageThatExtractsAsAnotherOnWindowsIsNeverSigned) {
    ASSERT_EQ(run_vorlax({"pack", "otawithsigning", "v1", "--private_key", "k.pem", "--app1_start_address",
                          "0x00001000", "--app1_version", "0x00000100", "--app1_bin", "app1.bin"},
                         dir.path())
                  .status,
              0);
    for (const std::string own : {"dfu_setting.dat", "config.txt"}) {
        const auto r = run_program("unzip", {"-p", "v1.zip", own}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        write_text(dir / (own + "X"), r.out);
    }
    write_text(dir / "app1.bin", "version 2");
    ASSERT_EQ(run_vorlax({"pack",
                          "ota",
                          "v2",
                          "--app1_start_address",
                          "0x00001000",
                          "--app1_version",
                          "0x00000200",
                          "--app1_bin",
                          "app1.bin",
                          "--app2_start_address",
                          "0x00040000",
                          "--app2_version",
                          "0x00000100",
                          "--app2_bin",
                          "dfu_setting.datX",
                          "--image_update_start_address",
                          "0x00080000",
                          "--image_update_version",
                          "0x00000100",
                          "--image_update_bin",
                          "config.txtX"},
                         dir.path())
                  .status,
              0);
    // Each name stands twice in the archive: its local header, its central entry.
    std::vector<std::uint8_t> bytes = read_bytes(dir / "v2.zip");
    for (const std::string own : {"dfu_setting.dat", "config.txt"}) {
        const std::string from = own + "X";
        int renamed = 0;
        for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
             at = std::search(at + 1, bytes.end(), from.begin(), from.end()), ++renamed)
            *(at + static_cast<std::ptrdiff_t>(own.size())) = '.';
        ASSERT_EQ(renamed, 2) << own;
    }
    write_bytes(dir / "v2.zip", bytes);

    const auto r =
        run_vorlax({"pack", "sign", "v2.zip", "--private_key", "k.pem", "--output", "out.zip"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the package fails its checks, not signed: archive_layout, entry_names"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    EXPECT_EQ(read_bytes(dir / "v2.zip"), bytes);
}

TEST_F(PackageSigning, PathsAndThePackageAreCheckedBeforeAnyKeyIsLoaded) {
    ASSERT_EQ(pack("pkg").status, 0);
    // A module that does not exist fails only once it is loaded: the output
    // that is the package itself must be refused first.
    const std::string token = "pkcs11:token=t;object=k?module-path=" + (dir / "absent.so");
    auto r =
        run_vorlax({"pack", "sign", "pkg.zip", "--private_key", token, "--output", "pkg.zip"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("absent.so"), std::string::npos) << r.err;

    write_text(dir / "bad.zip", "PK\x03\x04 is not a package");
    r = run_vorlax({"pack", "sign", "bad.zip", "--private_key", token}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("absent.so"), std::string::npos) << r.err;
}

#ifndef _WIN32  // held runs are strace's
// The package swapped or written into while the key is being loaded (where a
// token waits for its PIN): the package checked is the one signed, or the run
// fails and writes nothing; with a signature made elsewhere alike.
TEST_F(PackageSigning, APackageChangedAfterItsCheckIsNeverWhatGetsSigned) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    ASSERT_EQ(pack("pkg").status, 0);
    fs::copy_file(dir / "pkg.zip", dir / "original.zip");
    const std::string original = others(describe("original.zip"));
    ASSERT_EQ(run_vorlax({"pack", "digest", "pkg.zip", "--output", "digest.bin"}, dir.path()).status, 0);
    ASSERT_EQ(run_program("openssl",
                          {"pkeyutl", "-sign", "-inkey", "k.pem", "-pkeyopt", "digest:sha256", "-in",
                           "digest.bin", "-out", "outside.der"},
                          dir.path())
                  .status,
              0);
    write_text(dir / "app1.bin", std::string(70000, 'e') + "evil!");
    ASSERT_EQ(pack("evil").status, 0);
    const std::vector<std::uint8_t> evil = read_bytes(dir / "evil.zip");

    struct Command {
        const char* key;  // held as it is opened
        std::vector<std::string> argv;
    };
    const std::vector<Command> commands = {
        {"k.pem",
         {VORLAX_BINARY, "pack", "sign", "pkg.zip", "--private_key", "k.pem", "--output", "out.zip"}},
        {"k.bin",
         {VORLAX_BINARY, "pack", "attach-signature", "pkg.zip", "--signature", "outside.der", "--public_key",
          "k.bin", "--output", "out.zip"}},
    };
    struct Case {
        const char* what;
        bool renamed;  // a new file in the package's place, or new bytes in the same file
    };
    for (const Command& command : commands) {
        for (const Case c : {Case{"renamed over", true}, Case{"written into", false}}) {
            SCOPED_TRACE(command.argv[2] + ", " + c.what);
            fs::copy_file(dir / "original.zip", dir / "pkg.zip", fs::copy_options::overwrite_existing);
            fs::remove(dir / "out.zip");
            test::HeldRunSetup setup;
            setup.cwd = dir.path();
            test::HeldRun run({"openat", 1, {command.key}}, command.argv, setup);
            ASSERT_TRUE(run.wait_held());
            if (c.renamed) {
                write_bytes(dir / "swap.zip", evil);
                fs::rename(dir / "swap.zip", dir / "pkg.zip");
            } else {
                const auto r = run_program("dd", {"if=evil.zip", "of=pkg.zip", "conv=notrunc", "status=none"},
                                           dir.path());
                ASSERT_EQ(r.status, 0) << r.err;
            }
            run.release();
            const int status = run.wait();
            if (c.renamed) {
                ASSERT_EQ(status, 0) << run.report();
                EXPECT_EQ(others(describe("out.zip")), original);
                expect_signed_by_k("out.zip");
            } else {
                EXPECT_EQ(status, 1) << run.report();
                EXPECT_NE(run.errors().find("the package changed while it was signed; nothing was written"),
                          std::string::npos)
                    << run.errors();
                EXPECT_FALSE(fs::exists(dir / "out.zip"));
            }
        }
    }
}

#endif

}  // namespace
}  // namespace vorlax

namespace vorlax {
namespace {

class PackageSigningOutside : public PackageSigning {};

// What `pack digest` gives is what openssl signs, as the digest or as the
// message; the signature it returns, attached, verifies for inspect and for
// openssl itself, and the package changes as `pack sign` changes it.
TEST_F(PackageSigningOutside, DigestSignedElsewhereAndAttachedVerifies) {
    ASSERT_EQ(pack("pkg").status, 0);
    const std::vector<std::uint8_t> record = record_of("pkg.zip");
    ASSERT_EQ(record.size(), 116U);
    const std::vector<std::uint8_t> message(record.begin() + 4, record.begin() + 52);
    write_bytes(dir / "expected-message.bin", message);
    const auto sha = run_program("sha256sum", {"expected-message.bin"}, dir.path());
    ASSERT_EQ(sha.status, 0) << sha.err;
    const std::string hex = sha.out.substr(0, 64);

    auto r = run_vorlax({"pack", "digest", "pkg.zip"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hex + "\n");
    r = run_vorlax({"pack", "digest", "pkg.zip", "--output", "digest.bin", "--message_output", "message.bin"},
                   dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_bytes(dir / "message.bin"), message);
    const auto raw_hex = run_program(
        "/usr/bin/python3", {"-c", "import sys; print(open(sys.argv[1], 'rb').read().hex())", "digest.bin"},
        dir.path());
    EXPECT_EQ(raw_hex.out, hex + "\n");

    const std::string before = describe("pkg.zip");
    // The boot settings record of a device that holds k's public key.
    ASSERT_EQ(run_vorlax({"bootsetting", "generate", "device.bin", "--bank1_start_address", "0x00001000",
                          "--bank1_version", "0x00000100", "--bank1_activation", "yes", "--bank1_bin",
                          "app1.bin", "--public_key_file", "k.bin"},
                         dir.path())
                  .status,
              0);
    struct Signer {
        const char* what;
        std::vector<std::string> openssl;  // writes outside.der
        const char* public_key;
    };
    const std::vector<Signer> signers = {
        {"pkeyutl over the digest",
         {"pkeyutl", "-sign", "-inkey", "k.pem", "-pkeyopt", "digest:sha256", "-in", "digest.bin", "-out",
          "outside.der"},
         "k.bin"},
        {"dgst over the message",
         {"dgst", "-sha256", "-sign", "k.pem", "-out", "outside.der", "message.bin"},
         "k.pem"},
        {"dgst over the message, the key taken from the device's record",
         {"dgst", "-sha256", "-sign", "k.pem", "-out", "outside.der", "message.bin"},
         "device.bin"},
    };
    for (const Signer& signer : signers) {
        SCOPED_TRACE(signer.what);
        ASSERT_EQ(run_program("openssl", signer.openssl, dir.path()).status, 0);
        r = run_vorlax({"pack", "attach-signature", "pkg.zip", "--signature", "outside.der", "--public_key",
                        signer.public_key, "--output", "out.zip"},
                       dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("========================dfu_setting.dat===")) << r.out;
        expect_signed_by_k("out.zip");
        EXPECT_EQ(test::openssl_verify(record_of("out.zip"), dir / "k.bin", dir).status, 0);
        EXPECT_EQ(others(describe("out.zip")), others(before));
        fs::remove(dir / "out.zip");
    }
}

// A raw r||s taken from a record `pack sign` made gives, attached, the very
// archive `pack sign` wrote: one writer for both.
TEST_F(PackageSigningOutside, RawSignatureAttachedGivesWhatPackSignWrote) {
    ASSERT_EQ(pack("pkg").status, 0);
    ASSERT_EQ(run_vorlax({"pack", "sign", "pkg.zip", "--private_key", "k.pem", "--output", "by-sign.zip"},
                         dir.path())
                  .status,
              0);
    const std::vector<std::uint8_t> record = record_of("by-sign.zip");
    write_bytes(dir / "raw.sig", {record.begin() + 52, record.end()});
    ::chmod((dir / "pkg.zip").c_str(), 0640);
    const auto r =
        run_vorlax({"pack", "attach-signature", "pkg.zip", "--signature", "raw.sig", "--public_key", "k.bin"},
                   dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / "pkg.zip"), read_bytes(dir / "by-sign.zip"));
    if (test::FILE_MODES) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "pkg.zip").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640U);
    }
}

// DER as a strict reader takes it: `body` is the SEQUENCE's content.
std::vector<std::uint8_t> der_sequence(std::vector<std::uint8_t> body) {
    body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
    return body;
}
std::vector<std::uint8_t> der_integer(std::vector<std::uint8_t> content) {
    content.insert(content.begin(), {0x02, static_cast<std::uint8_t>(content.size())});
    return content;
}
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every signature that is not a strict P-256 signature over this package's
// record with this key is refused with one line, and nothing is written.
TEST_F(PackageSigningOutside, AttachRefusesEverySignatureButTheRightOne) {
    ASSERT_EQ(pack("pkg").status, 0);
    write_text(dir / "app1.bin", "another image");
    ASSERT_EQ(pack("other").status, 0);
    ASSERT_EQ(run_vorlax({"pack", "digest", "other.zip", "--output", "other.bin"}, dir.path()).status, 0);
    ASSERT_EQ(run_vorlax({"pack", "digest", "pkg.zip", "--output", "digest.bin"}, dir.path()).status, 0);
    const auto sign = [&](const std::string& key, const std::string& digest, const std::string& out) {
        const auto r = run_program(
            "openssl",
            {"pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "digest:sha256", "-in", digest, "-out", out},
            dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return read_bytes(dir / out);
    };
    const std::vector<std::uint8_t> good = sign("k.pem", "digest.bin", "good.der");
    ASSERT_EQ(run_program(
                  "openssl",
                  {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", "p384.pem"},
                  dir.path())
                  .status,
              0);
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k2.pem"}, dir.path()).status, 0);

    // r and s of the good signature, each without its INTEGER header.
    ASSERT_EQ(good[0], 0x30);
    ASSERT_EQ(good[2], 0x02);
    const std::vector<std::uint8_t> r(good.begin() + 4, good.begin() + 4 + good[3]);
    const std::size_t s_at = 4 + good[3];
    const std::vector<std::uint8_t> s(good.begin() + static_cast<long>(s_at) + 2, good.end());
    // The order n of P-256; n itself is no value of a signature.
    const std::vector<std::uint8_t> n = {0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7,
                                         0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
    std::vector<std::uint8_t> truncated = good;
    truncated.pop_back();
    std::vector<std::uint8_t> raw_r_zero(64, 0);
    std::copy(s.end() - 32, s.end(), raw_r_zero.begin() + 32);

    const std::string not_p256 = "sig: not a P-256 signature (";
    const std::string not_der = not_p256 + "neither 64 bytes r||s nor an ECDSA-Sig-Value in strict DER)";
    const std::string not_verified =
        "sig: the signature does not verify with the public key of k.bin over the record of pkg.zip; "
        "nothing was written";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> signature;
        std::string err;
        const char* public_key = "k.bin";
    };
    const std::vector<Case> cases = {
        {"another record's", sign("k.pem", "other.bin", "other.der"), not_verified},
        {"another key's", good,
         "sig: the signature does not verify with the public key of k2.pem over the "
         "record of pkg.zip; nothing was written",
         "k2.pem"},
        {"truncated DER", truncated, not_der},
        {"a byte after the DER", cat(good, {0x00}), not_p256 + "1 bytes after the DER ECDSA-Sig-Value)"},
        {"r padded with a zero byte", der_sequence(cat(der_integer(cat({0x00}, r)), der_integer(s))),
         not_der},
        {"a long length form", cat({0x30, 0x81, good[1]}, {good.begin() + 2, good.end()}),
         not_p256 + "not strict DER: a length or an INTEGER is not in its shortest form)"},
        {"r = 0", der_sequence(cat(der_integer({0x00}), der_integer(s))), not_p256 + "r is zero)"},
        {"s = 0", der_sequence(cat(der_integer(r), der_integer({0x00}))), not_p256 + "s is zero)"},
        {"r = 0 in r||s", raw_r_zero, not_p256 + "r is zero)"},
        {"r negative", der_sequence(cat(der_integer({0x80, 0x01}), der_integer(s))), not_der},
        {"r = n", der_sequence(cat(der_integer(n), der_integer(s))),
         not_p256 + "r is not below the order of P-256)"},
        {"s = n", der_sequence(cat(der_integer(r), der_integer(n))),
         not_p256 + "s is not below the order of P-256)"},
        {"a P-384 signature", sign("p384.pem", "digest.bin", "p384.der"),
         not_p256 + "r is wider than 32 bytes: a signature of a larger curve)"},
        {"P-384 r||s", std::vector<std::uint8_t>(96, 0x11),
         not_p256 + "96 bytes: r||s of a larger curve; a raw P-256 signature is 64 bytes)"},
        {"empty", {}, not_p256 + "the file is empty)"},
    };
    const std::vector<std::uint8_t> package = read_bytes(dir / "pkg.zip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(dir / "sig", c.signature);
        for (const bool in_place : {false, true}) {
            std::vector<std::string> args = {"pack", "attach-signature", "pkg.zip",   "--signature",
                                             "sig",  "--public_key",     c.public_key};
            if (!in_place) args.insert(args.end(), {"--output", "out.zip"});
            const auto run = run_vorlax(args, dir.path());
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.err, c.err + "\n");
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(fs::exists(dir / "out.zip"));
            EXPECT_EQ(read_bytes(dir / "pkg.zip"), package);
        }
    }
    // The good one, for contrast: the table's refusals are of the signature alone.
    write_bytes(dir / "sig", good);
    const auto run = run_vorlax(
        {"pack", "attach-signature", "pkg.zip", "--signature", "sig", "--public_key", "k.bin"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    expect_signed_by_k("pkg.zip");
}

// Both commands check the package as `pack sign` does before anything else.
TEST_F(PackageSigningOutside, APackageThatFailsItsChecksGetsNoDigestNorSignature) {
    ASSERT_EQ(pack("pkg").status, 0);
    ASSERT_EQ(run_vorlax({"pack", "digest", "pkg.zip", "--output", "digest.bin"}, dir.path()).status, 0);
    ASSERT_EQ(run_program("openssl",
                          {"pkeyutl", "-sign", "-inkey", "k.pem", "-pkeyopt", "digest:sha256", "-in",
                           "digest.bin", "-out", "good.der"},
                          dir.path())
                  .status,
              0);
    // The image no longer matches the record.
    fs::create_directory(dir / "x");
    ASSERT_EQ(run_program("unzip", {"-q", "pkg.zip", "-d", "x"}, dir.path()).status, 0);
    write_text(dir / "x/app1.bin", "changed");
    ASSERT_EQ(
        run_program("sh", {"-c", "cd x && zip -q ../bad.zip dfu_setting.dat app1.bin app2.bin config.txt"},
                    dir.path())
            .status,
        0);

    auto r = run_vorlax({"pack", "digest", "bad.zip", "--output", "d.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad.zip: the package fails its checks, no digest given: app1_image\n");
    EXPECT_FALSE(fs::exists(dir / "d.bin"));
    r = run_vorlax({"pack", "attach-signature", "bad.zip", "--signature", "good.der", "--public_key", "k.bin",
                    "--output", "out.zip"},
                   dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bad.zip: the package fails its checks, not signed: app1_image\n");
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    // An output that is an input is refused as pack sign refuses it.
    r = run_vorlax({"pack", "attach-signature", "pkg.zip", "--signature", "good.der", "--public_key", "k.bin",
                    "--output", "good.der"},
                   dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "good.der: the same file as the input good.der; give another output\n");
    r = run_vorlax({"pack", "digest", "pkg.zip", "--output", "pkg.zip"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkg.zip: the same file as the input pkg.zip; give another output\n");
}

}  // namespace
}  // namespace vorlax
