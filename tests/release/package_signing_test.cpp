// `vorlax pack sign` as a release pipeline uses it: it signs exactly the
// package it checked, changes nothing but the record entry, and refuses an
// archive that readers could read in more than one way. Python's zipfile and
// `vorlax inspect --public_key` judge the results.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/held_run.h"
#endif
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
        ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path()).status, 0);
        ASSERT_EQ(
            run_vorlax({"keys", "generate-public-key", "k", "--private_key", "k.pem"}, dir.path()).status, 0);
    }

    test::RunResult pack(const std::string& name) {
        return run_vorlax({"pack", "ota", name, "--app1_start_address", "0x00001000", "--app1_version",
                           "0x00000100", "--app1_bin", "app1.bin", "--app2_start_address", "0x00040000",
                           "--app2_version", "0x00000200", "--app2_bin", "app2.bin"},
                          dir.path());
    }

    std::string describe(const std::string& archive) {
        const auto r = run_program("python3", {"-c", DESCRIBE, archive}, dir.path());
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
    ASSERT_EQ(run_program("python3", {"-c", streamed, "streamed.zip"}, dir.path()).status, 0);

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
// fails and writes nothing.
TEST_F(PackageSigning, APackageChangedAfterItsCheckIsNeverWhatGetsSigned) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    ASSERT_EQ(pack("pkg").status, 0);
    fs::copy_file(dir / "pkg.zip", dir / "original.zip");
    const std::string original = others(describe("original.zip"));
    write_text(dir / "app1.bin", std::string(70000, 'e') + "evil!");
    ASSERT_EQ(pack("evil").status, 0);
    const std::vector<std::uint8_t> evil = read_bytes(dir / "evil.zip");

    struct Case {
        const char* what;
        bool renamed;  // a new file in the package's place, or new bytes in the same file
    };
    for (const Case c : {Case{"renamed over", true}, Case{"written into", false}}) {
        SCOPED_TRACE(c.what);
        fs::copy_file(dir / "original.zip", dir / "pkg.zip", fs::copy_options::overwrite_existing);
        fs::remove(dir / "out.zip");
        test::HeldRunSetup setup;
        setup.cwd = dir.path();
        test::HeldRun run(
            {"openat", 1, {"k.pem"}},
            {VORLAX_BINARY, "pack", "sign", "pkg.zip", "--private_key", "k.pem", "--output", "out.zip"},
            setup);
        ASSERT_TRUE(run.wait_held());
        if (c.renamed) {
            write_bytes(dir / "swap.zip", evil);
            fs::rename(dir / "swap.zip", dir / "pkg.zip");
        } else {
            const auto r =
                run_program("dd", {"if=evil.zip", "of=pkg.zip", "conv=notrunc", "status=none"}, dir.path());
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

#endif

}  // namespace
}  // namespace vorlax
