#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "os/file_io.h"
#include "support/test_support.h"

namespace vorlax::test {

// Stands, in Hold::paths, for the held program's standard input.
inline constexpr const char* STANDARD_INPUT = "<standard input>";

// Where strace holds a run: as it enters the `nth` call of `calls` (a name
// such as "fsync", a set such as "rename,renameat2", or syscall numbers).
// With `paths`, only calls on those count (strace -P): a path as the call
// spells it, or the file a descriptor stands for, so {"read", 1, {tty}} is
// the first read on a terminal and {"ioctl", 1, {port}} the first request on
// an opened port. Empty `calls`: the run is traced but never held.
struct Hold {
    std::string calls{};
    int nth = 1;
    std::vector<std::string> paths{};
    // Sent there. SIGSTOP holds the run: a call that does not wait has run
    // by then, one that waits (a read with nothing to read, a poll) is made
    // again once released. Any other signal is simply sent, e.g. SIGKILL to
    // kill a run at that very point.
    int signal = SIGSTOP;
    // In place of a signal: held before the call has any effect (strace
    // delays its entry), for a call such as rename that must not have run
    // yet, or exit_group with the memory still there. Released, the call
    // runs, and the rest of the run goes untraced: strace is ended to let it go.
    bool before_the_call = false;
};

// How a held run is started.
struct HeldRunSetup {
    std::string cwd = ".";
    // Standard input: this text, then its end; or, with `input_stays_open`,
    // a pipe that stays open after it, as a user who has not answered yet.
    std::string input{};
    bool input_stays_open = false;
    // Descriptors of the test's own for standard output and errors (a
    // terminal, a pipe); by default files, read by output() and errors().
    int output_fd = -1;
    int error_fd = -1;
    // Further calls for strace to log, read back by trace().
    std::string traced{};
    // Every nanosleep returns at once, so the tool's fixed pauses (the
    // serial update's jump pause) cost no time; not with `paths`, which
    // strace would apply to the sleeps too.
    bool sleeps_skipped = false;
};

// Why runs cannot be held here (strace missing, ptrace not permitted), or
// nothing; a test that needs a held run skips with this reason.
std::optional<std::string> runs_cannot_be_held();

// Runs `argv` to its end with every nanosleep returning at once where runs
// can be held (strace's injection, almost free behind its seccomp filter),
// and plainly where they cannot: the same run, without the tool's fixed
// pauses (the serial update's jump pause).
RunResult run_without_pauses(const std::vector<std::string>& argv, const std::string& cwd = ".");

// A program run under strace (as its grandchild, so that the program is this
// process's own child) and held at `hold`. The test waits until it is held,
// acts, then releases it or kills it, and waits for its end. LeakSanitizer
// cannot work under ptrace, so it is off in the held program; a sanitizer
// build checks leaks in the runs that are not held.
class HeldRun {
public:
    // `argv[0]` is a path, or a name strace looks up.
    HeldRun(Hold hold, const std::vector<std::string>& argv, const HeldRunSetup& setup = {});
    ~HeldRun();
    HeldRun(const HeldRun&) = delete;
    HeldRun& operator=(const HeldRun&) = delete;

    // Waits until the run is held; fails, saying how the run ended and what
    // it wrote, when it ends first or is not held within a minute.
    ::testing::AssertionResult wait_held();
    // The held process (the program itself).
    pid_t pid() const { return held_ > 0 ? held_ : pid_; }
    bool send(int signal) const;
    // Lets a held run go on.
    void release();
    // Ends the run by SIGKILL, as a killed run ends.
    void kill();
    // The run's exit status, or 128 + the signal that ended it.
    int wait();
    // The same as waitpid reports it, to tell an exit from a signal.
    int wait_status();

    std::string output() const;
    std::string errors() const;
    // strace's log of the hold's calls and the `traced` ones, once complete.
    std::string trace();
    // How the run ended and what it wrote, for a failure message.
    std::string report();

private:
    std::string log() const { return dir_ / "trace.log"; }
    pid_t tracer() const;

    Hold hold_;
    TempDir dir_;
    bool own_output_ = true;
    bool own_errors_ = true;
    UniqueFd input_writer_;
    pid_t pid_ = -1;
    pid_t held_ = -1;
    bool tracer_ended_ = false;
    std::optional<int> status_;
};

}  // namespace vorlax::test
