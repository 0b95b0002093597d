#include "support/held_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "child_process.h"

namespace vorlax::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a run may take to reach its hold, and strace to end its log.
constexpr std::chrono::seconds HOLD_WAIT{60};
constexpr std::chrono::seconds LOG_WAIT{10};
// Longer than any test holds a run: a hold that ended by itself would let
// the run go on unseen.
constexpr const char* DELAY = "delay_enter=100000s";

// strace, looked up in PATH as a shell would; empty when it is not there.
std::string strace_path() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = (folder.empty() ? "." : folder) + "/strace";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// What strace can do here: trace at all (or why not), and stop a run only at
// the calls it traces (a seccomp filter) without a word on the run's errors.
struct StraceHere {
    std::string path;
    std::optional<std::string> cannot;
    bool filters = false;
};

const StraceHere& strace_here() {
    static const StraceHere here = [] {
        StraceHere found;
        found.path = strace_path();
        if (found.path.empty()) {
            found.cannot = "strace is not installed";
            return found;
        }
        const RunResult probe = run_program(found.path, {"-D", "-f", "-o", "/dev/null", "true"});
        if (probe.status != 0) {
            found.cannot = "strace cannot trace here (ptrace not permitted?): " + probe.err;
            return found;
        }
        const RunResult filtered = run_program(
            found.path, {"-D", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=none", "true"});
        found.filters = filtered.status == 0 && filtered.err.empty();
        return found;
    }();
    return here;
}

// "SIGSTOP", as strace names a signal.
std::string signal_name(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : std::to_string(signal);
}

bool is_stop_signal(int signal) {
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) return "ended by " + signal_name(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

std::string read_if_there(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// strace's lines start with the process id (-f with -o), then spaces.
pid_t pid_of(const std::string& line) {
    return static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
}

// A line that logs a call (whole, or its entry while it is delayed), not a
// signal, an end, or the rest of a call another process's line cut short.
bool logs_a_call(const std::string& line) {
    const std::size_t text = line.find_first_not_of("0123456789 ");
    return text != std::string::npos && line.compare(text, 3, "---") != 0 &&
           line.compare(text, 3, "+++") != 0 && line.compare(text, 4, "<...") != 0;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts)
        if (!part.empty()) all += (all.empty() ? "" : ",") + part;
    return all;
}

}  // namespace

std::optional<std::string> runs_cannot_be_held() {
    return strace_here().cannot;
}

RunResult run_without_pauses(const std::vector<std::string>& argv, const std::string& cwd) {
    if (runs_cannot_be_held()) return run_program(argv.at(0), {argv.begin() + 1, argv.end()}, cwd);
    HeldRun run({}, argv, {.cwd = cwd, .sleeps_skipped = true});
    RunResult r;
    r.status = run.wait();
    r.out = run.output();
    r.err = run.errors();
    return r;
}

HeldRun::HeldRun(Hold hold, const std::vector<std::string>& argv, const HeldRunSetup& setup)
    : hold_(std::move(hold)) {
    const bool holds = !hold_.calls.empty();
    if (setup.sleeps_skipped && !hold_.paths.empty())
        throw std::logic_error("strace applies -P to the sleeps too: they would not be skipped");
    if (hold_.before_the_call && (setup.sleeps_skipped || !setup.traced.empty()))
        throw std::logic_error("a hold before the call is found by its line: no other call may be logged");

    const std::string input = dir_ / "in";
    if (setup.input_stays_open) {
        // Opened for writing too, so that neither end waits for the other.
        if (::mkfifo(input.c_str(), 0600) == 0)
            input_writer_.reset(::open(input.c_str(), O_RDWR | O_CLOEXEC));
        if (!input_writer_) throw std::runtime_error("cannot make the input pipe " + input);
        if (::write(input_writer_.get(), setup.input.data(), setup.input.size()) !=
            static_cast<ssize_t>(setup.input.size()))
            throw std::runtime_error("cannot write the input");
    } else {
        write_text(input, setup.input);
    }

    // LeakSanitizer stops the process with ptrace to look for leaks, which a
    // traced process cannot do.
    const char* asan = std::getenv("ASAN_OPTIONS");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    const std::string no_leak_check =
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    std::vector<std::string> command = {strace_here().path, "-D", "-f", "-o", log(), "-E", no_leak_check};
    // A seccomp filter stops the run only at the calls traced, which makes
    // strace almost free; but strace cannot send a signal on entry then, and
    // the filter outlives a tracer that ends to release a run, failing every
    // later call of the kinds traced. So only where nothing is held.
    if (!holds && strace_here().filters) command.emplace_back("--seccomp-bpf");
    const std::string sleeps = setup.sleeps_skipped ? "clock_nanosleep,nanosleep" : "";
    const std::string traced = joined({hold_.calls, setup.traced, sleeps});
    command.insert(command.end(), {"-e", "trace=" + (traced.empty() ? std::string("none") : traced)});
    for (const std::string& path : hold_.paths)
        command.insert(command.end(), {"-P", path == STANDARD_INPUT ? input : path});
    if (holds) {
        const std::string how = hold_.before_the_call ? DELAY : "signal=" + signal_name(hold_.signal);
        command.insert(command.end(),
                       {"-e", "inject=" + hold_.calls + ":" + how + ":when=" + std::to_string(hold_.nth)});
    }
    if (setup.sleeps_skipped) command.insert(command.end(), {"-e", "inject=" + sleeps + ":retval=0"});
    command.insert(command.end(), argv.begin(), argv.end());

    tools::ChildStreams streams;
    streams.input = input;
    own_output_ = setup.output_fd < 0;
    own_errors_ = setup.error_fd < 0;
    streams.output = dir_ / "out";
    streams.output_fd = setup.output_fd;
    UniqueFd errors;
    if (own_errors_) {
        errors.reset(::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!errors) throw std::runtime_error("cannot make the errors file");
    }
    streams.error_fd = own_errors_ ? errors.get() : setup.error_fd;
    pid_ = tools::spawn_child(command, streams, setup.cwd);
}

HeldRun::~HeldRun() {
    if (!status_ && pid_ > 0) {
        kill();
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

::testing::AssertionResult HeldRun::wait_held() {
    if (hold_.calls.empty() || !(hold_.before_the_call || is_stop_signal(hold_.signal)))
        return ::testing::AssertionFailure() << "this run has no hold to wait for";
    const std::string stopped = "--- stopped by " + signal_name(hold_.signal) + " ---";
    const auto deadline = Clock::now() + HOLD_WAIT;
    while (Clock::now() < deadline) {
        // A delayed call's entry is logged without its line end.
        std::istringstream lines(read_if_there(log()));
        int calls = 0;
        for (std::string line; std::getline(lines, line);) {
            if (hold_.before_the_call ? logs_a_call(line) && ++calls == hold_.nth
                                      : line.find(stopped) != std::string::npos) {
                held_ = pid_of(line);
                return ::testing::AssertionSuccess();
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return ::testing::AssertionFailure() << "the run ended before it was held: " << report();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the run was not held within " << HOLD_WAIT.count() << " s";
}

bool HeldRun::send(int signal) const {
    return ::kill(pid(), signal) == 0;
}

pid_t HeldRun::tracer() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
    return 0;
}

void HeldRun::release() {
    if (!hold_.before_the_call) {
        send(SIGCONT);
        return;
    }
    // strace would hold the call until its delay is over; a tracer that ends
    // lets its process go on at once.
    if (const pid_t held_by = tracer(); held_by > 0) ::kill(held_by, SIGKILL);
    tracer_ended_ = true;
}

void HeldRun::kill() {
    // The parent learns of the end only once the tracer has seen it, which a
    // tracer waiting out a delay would put off.
    const pid_t held_by = hold_.before_the_call ? tracer() : 0;
    ::kill(pid_, SIGKILL);
    if (held_by > 0) {
        ::kill(held_by, SIGKILL);
        tracer_ended_ = true;
    }
}

int HeldRun::wait_status() {
    if (!status_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error("waitpid: " + system_error_text(errno));
        }
        status_ = status;
    }
    return *status_;
}

int HeldRun::wait() {
    const int status = wait_status();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string HeldRun::output() const {
    return own_output_ ? read_if_there(dir_ / "out") : "";
}

std::string HeldRun::errors() const {
    return own_errors_ ? read_if_there(dir_ / "err") : "";
}

std::string HeldRun::trace() {
    (void)wait_status();
    // The tracer, not this process's child, writes the run's end last.
    const std::string end = std::to_string(pid_) + " ";
    const auto deadline = Clock::now() + LOG_WAIT;
    for (;;) {
        std::string text = read_if_there(log());
        if (tracer_ended_ || Clock::now() > deadline) return text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(end, 0) == 0 && line.find(" +++ ") != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string HeldRun::report() {
    std::string text = status_ ? describe(*status_) : "still running";
    if (own_output_) text += "\noutput:\n" + output();
    if (own_errors_) text += "\nerrors:\n" + errors();
    return text;
}

}  // namespace vorlax::test
