#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "os/interruption.h"
#include "support/held_run.h"
#include "support/test_support.h"

// Stops the real vorlax at known steps and looks at what the stopped run
// leaves. strace holds the run as it enters the n-th call of a named system
// call, so the run is parked right there, whatever the machine's speed; the
// test then sends the stop signal and lets it go on.

namespace vorlax::test {
namespace {

namespace fs = std::filesystem;

struct Point {
    const char* step;        // what the run is doing there
    Hold hold;               // strace's SIGSTOP: the call has run, or is made again if it waits
    bool at_prompt = false;  // no answer typed yet: standard input stays open and empty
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

// The names in `folder` and the bytes of each file.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found[entry.path().filename().string()] =
            entry.is_regular_file() ? read_text(entry.path()) : "<folder>";
    return found;
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<std::string> vorlax(const std::vector<std::string>& args) {
    return joined({VORLAX_BINARY}, args);
}

class Interruption : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = runs_cannot_be_held()) GTEST_SKIP() << *why;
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
        // An input, made in this process: its run is not the point.
        ASSERT_EQ(test::run_cli_here({"keys", "generate-private-key", dir / "w/k.pem"}).status, 0);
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
                HeldRun run(point.hold, vorlax(args),
                            {.cwd = dir / "w",
                             .input = point.at_prompt ? "" : input,
                             .input_stays_open = point.at_prompt});
                ASSERT_TRUE(run.wait_held());
                ASSERT_TRUE(run.send(sig));
                run.release();
                const int status = run.wait_status();
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << describe(status) << "\n"
                                                                            << run.report();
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

// The steps of building a package; a previous package of that name exists.
const std::vector<Point> PACKAGE_POINTS = {
    {"the archive's temporary file made", {"flock", 1}},
    {"zip_close writing the archive", {"pwrite64", 1}},
    {"the archive complete and flushed, before its rename", {"fsync", 1}},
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
                     {"the signed copy being written", {"pwrite64", 1}},
                     {"the signed copy synced, before it is moved into place", {"fsync", 1}},
                 });
}

// Reading a package is stopped as soon as it is asked to stop: no report is
// printed, and the run ends by the signal.
TEST_F(Interruption, InspectEndsWithoutAReport) {
    make(joined({"pack", "ota", "pkg"}, ota_args));
    for (const int sig : STOP_SIGNALS) {
        SCOPED_TRACE(signal_name(sig));
        HeldRun run({"pread64", 3, {"pkg.zip"}}, vorlax({"inspect", "pkg.zip"}), {.cwd = dir / "w"});
        ASSERT_TRUE(run.wait_held());
        ASSERT_TRUE(run.send(sig));
        run.release();
        const int status = run.wait_status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << describe(status) << "\n"
                                                                    << run.report();
        EXPECT_EQ(run.output(), "");
    }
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
                     {"the question asked, waiting for the answer", {"read", 1, {STANDARD_INPUT}}, true},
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
    // The shell's empty traps set the signals to "ignored", which exec keeps.
    HeldRun run({"pwrite64", 1},
                joined({"/bin/sh", "-c", R"(trap '' INT TERM HUP && exec "$@")", "sh", VORLAX_BINARY, "pack",
                        "ota", "pkg"},
                       ota_args),
                {.cwd = dir / "w"});
    ASSERT_TRUE(run.wait_held());
    for (const int sig : STOP_SIGNALS)
        ASSERT_TRUE(run.send(sig));
    run.release();
    const int status = run.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << run.report();
    const RunResult listed = run_program("unzip", {"-Z1", "pkg.zip"}, dir / "w");
    EXPECT_EQ(listed.out, "dfu_setting.dat\napp.bin\nconfig.txt\n") << listed.err;
}

// Without a stop, work run apart is waited for to its end, and what it
// throws reaches the caller as it was thrown (a stop: KeyPassphrase's tests).
TEST(InterruptionRunStoppable, WaitsForTheWorkAndThrowsWhatItThrows) {
    bool done = false;
    run_stoppable([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
    });
    EXPECT_TRUE(done);
    try {
        run_stoppable([] { throw Error("the work failed"); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the work failed");
    }
}

}  // namespace
}  // namespace vorlax::test
