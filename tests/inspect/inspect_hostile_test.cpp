// `vorlax inspect` on files from anywhere. Each hostile variant of a package
// that vorlax wrote (tests/inspect/make_hostile_packages.py) and a 4 GiB sparse file
// must end in exit status 1 with a FAILED check or a one-line error: never a
// signal, never more memory than a fixed bound, in the text and the JSON form.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <future>
#include <sstream>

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

// Judges each file named on the command line: one line per file, "ok" when
// it holds exactly one JSON object, valid UTF-8, whose "ok" is false.
constexpr const char* kJsonJudge = R"(
import json, sys
for path in sys.argv[1:]:
    try:
        with open(path, "rb") as f:
            o = json.loads(f.read().decode("utf-8"))
        print("ok" if isinstance(o, dict) and o.get("ok") is False else "not one object with ok false: %r" % o)
    except Exception as e:
        print("not JSON: %s" % e)
)";

// A file to refuse, and the name that tells it apart in failures.
struct Hostile {
    std::string name;
    std::string file;
};

// Both reports of each file, `vorlax inspect` run on a few files at once: the
// runs are independent, and most of a run's time is its start.
std::vector<std::pair<Outcome, Outcome>> inspect_each(const std::vector<Hostile>& files) {
    std::vector<std::pair<Outcome, Outcome>> outcomes(files.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            outcomes[i].first = inspect_limited({files[i].file});
            outcomes[i].second = inspect_limited({files[i].file, "--json"});
        }
    };
    // get() passes on what a worker threw (a program that could not start).
    std::vector<std::future<void>> workers;
    workers.reserve(4);
    for (int n = 0; n < 4; ++n)
        workers.push_back(std::async(std::launch::async, work));
    for (std::future<void>& w : workers)
        w.get();
    return outcomes;
}

// Each file ends in exit status 1 with a FAILED check or a one-line error,
// within the memory bound, in the text form and the JSON form.
void expect_refused(const std::vector<Hostile>& files) {
    const auto outcomes = inspect_each(files);
    const TempDir reports;
    std::vector<std::string> args = {"-c", kJsonJudge};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        const auto& [text, json] = outcomes[i];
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

        EXPECT_EQ(json.status, 1) << json.err;
        EXPECT_TRUE(json.err.empty() || one_line(json.err)) << json.err;
        EXPECT_LE(json.peak_kib, kPeakKib);
        args.push_back(reports / std::to_string(i));
        test::write_text(args.back(), json.out);
    }

    // Every JSON report read back by Python's json, in one interpreter.
    const auto judged = run_program("/usr/bin/python3", args);
    ASSERT_EQ(judged.status, 0) << judged.err;
    std::vector<std::string> verdicts;
    std::istringstream lines(judged.out);
    for (std::string line; std::getline(lines, line);)
        verdicts.push_back(line);
    ASSERT_EQ(verdicts.size(), files.size()) << judged.out;
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(verdicts[i], "ok") << files[i].name << ":\n" << outcomes[i].second.out;
}

// A small package written by vorlax, and every variant of it the generator
// writes, made in one run of each.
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
        std::filesystem::create_directory(dir / "variants");
        const auto made =
            run_program("/usr/bin/python3", {VORLAX_SOURCE_DIR "/tests/inspect/make_hostile_packages.py",
                                             package(), "--all", dir / "variants"});
        if (made.status != 0) throw std::runtime_error("make_hostile_packages.py: " + made.err);
    }

    std::string package() const { return dir / "pkg.zip"; }
    std::string variant(const std::string& name) const { return dir / ("variants/" + name); }

    // The generator's case names but "rebuilt", sorted.
    std::vector<std::string> hostile_names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "variants")) {
            if (entry.path().filename() != "rebuilt") names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    TempDir dir;
};

// The cases are the generator's (tests/inspect/make_hostile_packages.py
// lists them with what each changes): one process here for all of them, so
// that a new case costs two inspect runs and nothing more.
TEST(InspectHostile, EveryVariantOfAPackageIsRefusedWithinBounds) {
    const HostilePackages packages;
    // The untouched rebuild is a package unzip and inspect accept, so each
    // case below fails by its own change, not by the writer.
    const std::string rebuilt = packages.variant("rebuilt");
    ASSERT_TRUE(std::filesystem::exists(rebuilt));
    EXPECT_EQ(run_program("unzip", {"-tq", rebuilt}).status, 0);
    EXPECT_EQ(run_program("unzip", {"-Z1", rebuilt}).out,
              run_program("unzip", {"-Z1", packages.package()}).out);
    const auto r = run_vorlax({"inspect", rebuilt});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> names = packages.hostile_names();
    // A handful of the cases, so that a generator that writes few files fails.
    for (const char* must : {"truncated_last_byte", "inflates_beyond_stated_size", "zip64_huge_size",
                             "name_newline", "folder_entry"})
        EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
    std::vector<Hostile> files;
    files.reserve(names.size());
    for (const std::string& name : names)
        files.push_back({name, packages.variant(name)});
    expect_refused(files);
}

TEST(InspectHostile, AFourGibSparseFileIsRefusedBySizeUnread) {
    const TempDir dir;
    const std::string file = dir / "BootSetting.bin";
    write_bytes(file, {});
    std::filesystem::resize_file(file, std::uintmax_t{4} << 30);  // a hole: nothing is stored
    expect_refused({{"sparse", file}});
    EXPECT_NE(inspect_limited({file}).err.find("4294967296"), std::string::npos);
}

}  // namespace
}  // namespace vorlax
