// `vorlax inspect` on files from anywhere. Each hostile variant of a package
// that vorlax wrote (tests/make_hostile_packages.py) and a 4 GiB sparse file
// must end in exit status 1 with a FAILED check or a one-line error: never a
// signal, never more memory than a fixed bound, in the text and the JSON form.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "child_process.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::read_text;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_bytes;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of address space at start and keeps
// freed memory in quarantine: no address space limit, a looser resident bound.
const std::vector<std::string> kLimits = {"--core=0"};
constexpr long kPeakKib = 512L * 1024;
#else
const std::vector<std::string> kLimits = {"--as=268435456", "--core=0"};  // 256 MiB
constexpr long kPeakKib = 64L * 1024;
#endif

struct Outcome {
    int status = -1;  // exit status, or 128 + signal number
    long peak_kib = 0;
    std::string out;
    std::string err;
};

// Runs `vorlax inspect ARGS` under the limits and takes its own peak resident
// size: a limit alone could turn memory that grows with the input into a
// clean-looking allocation failure.
Outcome inspect_limited(const std::vector<std::string>& args) {
    TempDir io;
    std::vector<std::string> argv = {"/usr/bin/prlimit"};
    argv.insert(argv.end(), kLimits.begin(), kLimits.end());
    argv.insert(argv.end(), {"--", VORLAX_BINARY, "inspect"});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string err_path = io / "err";
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) throw std::runtime_error("cannot create " + err_path);
    tools::ChildStreams streams;
    streams.output = io / "out";
    streams.error_fd = err_fd;
    pid_t pid = -1;
    try {
        pid = tools::spawn_child(argv, streams);
    } catch (...) {
        ::close(err_fd);
        throw;
    }
    ::close(err_fd);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.peak_kib = usage.ru_maxrss;
    o.out = read_text(io / "out");
    o.err = read_text(err_path);
    return o;
}

bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// stdout is exactly one JSON object, valid UTF-8, whose "ok" is false.
constexpr const char* kJsonRefusal = R"(
import json, sys
o = json.loads(sys.stdin.buffer.read().decode("utf-8"))
sys.exit(0 if isinstance(o, dict) and o.get("ok") is False else "not one object with ok false: %r" % o)
)";

void expect_refused(const std::string& file) {
    const Outcome text = inspect_limited({file});
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_TRUE(text.err.empty() || one_line(text.err)) << text.err;
    EXPECT_TRUE(text.out.find("FAILED") != std::string::npos || one_line(text.err))
        << "neither a FAILED check nor a one-line error:\n"
        << text.out << text.err;
    EXPECT_LE(text.peak_kib, kPeakKib);
    // Names are escaped: no raw control byte but the line ends, and no line
    // of the report made by a name (the name_newline case).
    const auto raw = std::find_if(text.out.begin(), text.out.end(), [](char c) {
        return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
    EXPECT_EQ(raw, text.out.end()) << "raw control byte at " << raw - text.out.begin() << " of:\n"
                                   << text.out;
    EXPECT_EQ(("\n" + text.out).find("\nforged"), std::string::npos) << text.out;

    const Outcome json = inspect_limited({file, "--json"});
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_TRUE(json.err.empty() || one_line(json.err)) << json.err;
    EXPECT_LE(json.peak_kib, kPeakKib);
    const auto parsed = run_program("python3", {"-c", kJsonRefusal}, ".", json.out);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
}

// A small package written by vorlax, and the generator run on it.
class HostilePackages {
public:
    HostilePackages() {
        std::vector<std::uint8_t> image(4096);
        std::uint32_t x = 12345;
        for (auto& b : image) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>((x >> 16) & 0x3f);  // compresses, as code does
        }
        write_bytes(dir / "app.bin", image);
        const auto r = run_vorlax({"pack", "ota", "pkg", "--app1_start_address", "0x00001000",
                                   "--app1_version", "0x00000100", "--app1_bin", "app.bin"},
                                  dir.path());
        if (r.status != 0) throw std::runtime_error("pack ota failed: " + r.err);
    }

    std::string package() const { return dir / "pkg.zip"; }

    std::string make(const std::string& name) const {
        std::string out = dir / name;
        const auto r = run_program(
            "python3", {VORLAX_SOURCE_DIR "/tests/inspect/make_hostile_packages.py", package(), name, out});
        if (r.status != 0) throw std::runtime_error("make_hostile_packages.py " + name + ": " + r.err);
        return out;
    }

private:
    TempDir dir;
};

TEST(InspectHostile, TheGeneratorsUntouchedRebuildIsAPackageUnzipAndInspectAccept) {
    const HostilePackages packages;
    const std::string rebuilt = packages.make("rebuilt");
    EXPECT_EQ(run_program("unzip", {"-tq", rebuilt}).status, 0);
    EXPECT_EQ(run_program("unzip", {"-Z1", rebuilt}).out,
              run_program("unzip", {"-Z1", packages.package()}).out);
    // So each case below fails by its own change, not by the writer.
    const auto r = run_vorlax({"inspect", rebuilt});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

class InspectHostilePackage : public ::testing::TestWithParam<const char*> {};

TEST_P(InspectHostilePackage, IsRefusedWithinBounds) {
    const HostilePackages packages;
    expect_refused(packages.make(GetParam()));
}

// The case names of tests/make_hostile_packages.py.
const char* const kHostileCases[] = {
    // Cut at several points.
    "truncated_in_local_header", "truncated_in_image_data", "truncated_at_central_directory",
    "truncated_in_central_directory", "truncated_in_end_record", "truncated_last_byte",
    // Stated sizes that lie; a stream of 1 GiB behind a 4 KiB entry; the archive's own CRC.
    "central_size_bigger", "central_size_smaller", "central_size_near_4gib", "compressed_size_bigger",
    "compressed_size_smaller", "local_header_size_lies", "inflates_beyond_stated_size", "entry_crc_wrong",
    // zip64 fields.
    "zip64_huge_size", "zip64_extra_truncated", "zip64_end_beyond_file",
    // Entries and directories no reader should take.
    "unsupported_method", "encrypted_entry", "empty_archive", "entry_count_lies",
    "central_directory_beyond_file", "local_header_beyond_file",
    // Names with odd bytes.
    "name_control_character", "name_newline", "name_nul", "name_backslash", "name_dot_dot", "name_absolute",
    "name_in_folder", "name_invalid_utf8", "name_empty", "name_duplicate", "folder_entry"};

INSTANTIATE_TEST_SUITE_P(Cases, InspectHostilePackage, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param; });

TEST(InspectHostile, AFourGibSparseFileIsRefusedBySizeUnread) {
    const TempDir dir;
    const std::string file = dir / "BootSetting.bin";
    write_bytes(file, {});
    std::filesystem::resize_file(file, std::uintmax_t{4} << 30);  // a hole: nothing is stored
    expect_refused(file);
    EXPECT_NE(inspect_limited({file}).err.find("4294967296"), std::string::npos);
}

}  // namespace
}  // namespace vorlax
