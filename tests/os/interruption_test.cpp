#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

// Stops the real vorlax at known steps and looks at what the stopped run
// leaves. strace holds the run: it sends the run SIGSTOP on entering the n-th
// call of a named system call, so the run is parked right there, whatever the
// machine's speed; the test then sends the stop signal and SIGCONT.

namespace vorlax::test {
namespace {

namespace fs = std::filesystem;

// Where a run is held: on entering the `when`-th `syscall` (which still
// completes), or, with no syscall, while it waits reading standard input.
struct Hold {
    const char* syscall = nullptr;
    int when = 0;
};

struct Point {
    const char* step;  // what the run is doing there
    Hold hold;
};

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::string signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(sig);
    }
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) return "ended by " + signal_name(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

std::string first_line_with(const std::string& path, const std::string& marker) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(marker) != std::string::npos) return line;
    return {};
}

// The system call a process is blocked in, as /proc shows it ("0 0x0 ..."
// is read on descriptor 0), or "running".
std::string blocked_in(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line;
}

// One run of vorlax, started held as `hold` says, in folder `cwd`.
class HeldRun {
public:
    HeldRun(const std::string& cwd, const std::string& trace, const Hold& hold,
            const std::vector<std::string>& args, const std::string& input, bool stops_ignored)
        : trace_(trace), hold_(hold) {
        // A trace left by the previous run must not be taken for this one's.
        fs::remove(trace);
        std::vector<std::string> argv;
        if (hold.syscall) {
            const std::string at = hold.syscall;
            argv = {"strace", "-f",
                    "-o",     trace,
                    "-e",     "trace=" + at,
                    "-e",     "inject=" + at + ":signal=SIGSTOP:when=" + std::to_string(hold.when)};
        }
        argv.emplace_back(VORLAX_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());

        int in_pipe[2];
        if (!hold.syscall && ::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
        const std::string input_file = trace + ".in";
        write_text(input_file, input);
        child_ = ::fork();
        if (child_ == 0) {
            if (stops_ignored)
                for (const int sig : STOP_SIGNALS)
                    (void)std::signal(sig, SIG_IGN);
            // LeakSanitizer cannot run under ptrace; a sanitizer build checks leaks elsewhere.
            const char* asan =
                std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe): the forked child
            const std::string options = std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
            const int in = hold.syscall ? ::open(input_file.c_str(), O_RDONLY) : in_pipe[0];
            const int out = ::open((trace + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> c_argv;
            c_argv.reserve(argv.size() + 1);
            for (std::string& word : argv)
                c_argv.push_back(word.data());
            c_argv.push_back(nullptr);
            ::execvp(c_argv[0], c_argv.data());
            ::_exit(127);
        }
        if (!hold.syscall) {
            ::close(in_pipe[0]);
            input_writer_ = in_pipe[1];
        }
    }

    ~HeldRun() {
        if (input_writer_ >= 0) ::close(input_writer_);
        if (child_ > 0 && !status_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

    // Waits until vorlax is parked at the hold; its process id, or nothing
    // when the run ended first.
    std::optional<pid_t> wait_held() {
        for (;;) {
            if (hold_.syscall) {
                // "12345 --- stopped by SIGSTOP ---": strace saw the run stop.
                const std::string line = first_line_with(trace_, "--- stopped by SIGSTOP ---");
                if (!line.empty()) return static_cast<pid_t>(std::stol(line));
            } else if (blocked_in(child_).starts_with(std::to_string(SYS_read) + " 0x0 ")) {
                return child_;
            }
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                status_ = status;
                return std::nullopt;
            }
            ::usleep(1000);
        }
    }

    // The wait status of the run, which strace passes on as its own.
    int wait() {
        if (!status_) {
            int status = 0;
            ::waitpid(child_, &status, 0);
            status_ = status;
        }
        return *status_;
    }

    std::string output() const { return read_text(trace_ + ".out"); }

private:
    std::string trace_;
    Hold hold_;
    pid_t child_ = -1;
    int input_writer_ = -1;
    std::optional<int> status_;
};

// The names in `folder` and the bytes of each file.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found[entry.path().filename().string()] =
            entry.is_regular_file() ? read_text(entry.path()) : "<folder>";
    return found;
}

class Interruption : public ::testing::Test {
protected:
    void SetUp() override {
        const RunResult probe = run_program("strace", {"-f", "-o", "/dev/null", "true"});
        if (probe.status != 0)
            GTEST_SKIP() << "strace cannot trace here (no ptrace in this container?): " << probe.err;
        fs::create_directory(dir / "w");
        // An image of a few hundred kilobytes that deflate cannot shrink, so
        // that zip_close writes it in many pieces.
        std::vector<std::uint8_t> image(300000);
        std::uint32_t x = 2463534242u;
        for (auto& byte : image) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<std::uint8_t>(x);
        }
        write_bytes(dir / "w/app.bin", image);
        ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k.pem"}, dir / "w").status, 0);
    }

    void make(const std::vector<std::string>& args) {
        const RunResult r = run_vorlax(args, dir / "w");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Stops `args` at each point with each stop signal: the run ends by that
    // signal, and the folder holds exactly what it held before, byte for byte
    // (no temporary file, no work folder, the previous outputs untouched).
    void stop_at_each(const std::vector<std::string>& args, const std::vector<Point>& points,
                      const std::string& input = "") {
        const std::map<std::string, std::string> before = contents(dir / "w");
        for (const Point& point : points) {
            for (const int sig : STOP_SIGNALS) {
                SCOPED_TRACE(std::string(point.step) + ", " + signal_name(sig));
                HeldRun run(dir / "w", dir / "trace", point.hold, args, input, false);
                const std::optional<pid_t> pid = run.wait_held();
                ASSERT_TRUE(pid) << "the run was never held: " << describe(run.wait()) << "\n"
                                 << run.output();
                ASSERT_EQ(::kill(*pid, sig), 0);
                ASSERT_EQ(::kill(*pid, SIGCONT), 0);
                const int status = run.wait();
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << describe(status) << "\n"
                                                                            << run.output();
                EXPECT_EQ(contents(dir / "w"), before);
                ++tried_;
            }
        }
        RecordProperty("interrupt_points", tried_);
        std::printf("%d interrupt points tried\n", tried_);
    }

    const std::vector<std::string> ota_args = {"--app1_start_address", "0x0",    "--app1_version", "0x1",
                                               "--app1_bin",           "app.bin"};
    TempDir dir;
    int tried_ = 0;
};

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The steps of building a package; a previous package of that name exists.
const std::vector<Point> PACKAGE_POINTS = {
    {"the work folder made", {"mkdir", 1}},
    {"the record in place in the work folder", {"rename", 1}},
    {"the settings file in place in the work folder", {"rename", 2}},
    {"zip_close writing the archive", {"pwrite64", 1}},
    {"the archive complete in the work folder", {"rename", 3}},
};

TEST_F(Interruption, PackOta) {
    write_text(dir / "w/pkg.zip", "the previous package");
    stop_at_each(joined({"pack", "ota", "pkg"}, ota_args), PACKAGE_POINTS);
}

TEST_F(Interruption, PackOtaWithSigning) {
    write_text(dir / "w/pkg.zip", "the previous package");
    stop_at_each(joined({"pack", "otawithsigning", "pkg", "--private_key", "k.pem"}, ota_args),
                 PACKAGE_POINTS);
}

TEST_F(Interruption, PackSign) {
    make(joined({"pack", "ota", "pkg"}, ota_args));
    stop_at_each({"pack", "sign", "pkg.zip", "--private_key", "k.pem"},
                 {
                     {"the work folder made", {"mkdir", 1}},
                     {"the copy of the package in place in the work folder", {"rename", 1}},
                     {"zip_close copying the entries", {"write", 10}},
                     {"the signed copy complete in the work folder", {"rename", 2}},
                 });
}

TEST_F(Interruption, BootsettingGenerate) {
    write_text(dir / "w/out.bin", "the previous record");
    stop_at_each({"bootsetting", "generate", "out.bin", "--bank1_start_address", "0x0", "--bank1_version",
                  "0x1", "--bank1_activation", "yes", "--bank1_bin", "app.bin"},
                 {
                     {"the temporary record made", {"fchmod", 1}},
                     {"the temporary record synced", {"fsync", 1}},
                 });
}

TEST_F(Interruption, KeysGeneratePrivateKey) {
    // The key there is asked about; "y" replaces it.
    stop_at_each({"keys", "generate-private-key", "k.pem"},
                 {
                     {"the question asked, waiting for the answer", {}},
                     {"the temporary file, holding the new key, synced", {"fsync", 1}},
                 },
                 "y\n");
}

TEST_F(Interruption, KeysGeneratePublicKey) {
    write_text(dir / "w/pub.bin", "the previous key");
    write_text(dir / "w/pub.c", "the previous source");
    stop_at_each({"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "pub.c"},
                 {
                     {"the temporary key file made", {"fchmod", 1}},
                     {"the temporary key file synced", {"fsync", 1}},
                 });
}

// A stop signal ignored when the tool starts (as under nohup) stays ignored.
TEST_F(Interruption, SignalsIgnoredAtStartStayIgnored) {
    write_text(dir / "w/pkg.zip", "the previous package");
    HeldRun run(dir / "w", dir / "trace", {"pwrite64", 1}, joined({"pack", "ota", "pkg"}, ota_args), "",
                true);
    const std::optional<pid_t> pid = run.wait_held();
    ASSERT_TRUE(pid) << describe(run.wait());
    for (const int sig : STOP_SIGNALS)
        ASSERT_EQ(::kill(*pid, sig), 0);
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << run.output();
    const RunResult listed = run_program("unzip", {"-Z1", "pkg.zip"}, dir / "w");
    EXPECT_EQ(listed.out, "dfu_setting.dat\napp.bin\nconfig.txt\n") << listed.err;
}

}  // namespace
}  // namespace vorlax::test
