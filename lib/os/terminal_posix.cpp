#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/error.h"
#include "os/file_io.h"
#include "os/interruption.h"
#include "os/terminal.h"

namespace vorlax {

namespace {

int descriptor(StandardStream stream) {
    switch (stream) {
        case StandardStream::input:
            return STDIN_FILENO;
        case StandardStream::output:
            return STDOUT_FILENO;
        case StandardStream::error:
            break;
    }
    return STDERR_FILENO;
}

// The signals of job control at a question: a stop typed (Ctrl-Z), a read or
// a write of a background job, and continuing after a stop.
constexpr std::array<int, 4> JOB_SIGNALS = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
// Those and the ones that end a run (install_interruption_handlers notes them).
constexpr std::array<int, 7> WATCHED_SIGNALS = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGINT, SIGTERM, SIGHUP};

// The terminal and the settings to put back when SIGQUIT ends the program
// while echo is off.
int echo_fd = -1;
termios echo_settings{};
volatile std::sig_atomic_t echo_off = 0;
// A stop signal that came at the question, and whether the process continued.
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t continued = 0;

// Async-signal-safe: tcsetattr, signal and raise only.
extern "C" void restore_echo_and_reraise(int sig) {
    if (echo_off) ::tcsetattr(echo_fd, TCSANOW, &echo_settings);
    (void)std::signal(sig, SIG_DFL);
    (void)std::raise(sig);
}

// The thread that waits at the question.
pthread_t asking_thread{};

// Async-signal-safe: notes the signal; without SA_RESTART the wait at the
// question returns EINTR and the reader deals with it. A signal that another
// thread (of a module, say) took is passed on to the waiting one.
extern "C" void note_job_signal(int sig) {
    if (sig == SIGCONT)
        continued = 1;
    else
        stop_signal = sig;
    if (::pthread_equal(::pthread_self(), asking_thread) == 0) (void)::pthread_kill(asking_thread, sig);
}

struct sigaction handler_action(void (*handler)(int)) {
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    return act;
}

sigset_t watched_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : WATCHED_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

}  // namespace

struct SecretTerminal::State {
    UniqueFd fd;
    termios saved{};
    struct sigaction previous_quit {};
    std::array<struct sigaction, JOB_SIGNALS.size()> previous_job{};
    std::array<bool, JOB_SIGNALS.size()> handled{};
    bool armed = false;  // the settings are saved and the handlers installed

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!armed) return;
        while (::tcsetattr(fd.get(), TCSANOW, &saved) != 0 && errno == EINTR && stop_signal == 0) {
        }
        echo_off = 0;
        ::sigaction(SIGQUIT, &previous_quit, nullptr);
        for (std::size_t i = 0; i < JOB_SIGNALS.size(); ++i)
            if (handled[i]) ::sigaction(JOB_SIGNALS[i], &previous_job[i], nullptr);
        echo_fd = -1;
        continued = 0;
        // A stop that came with the last key is carried out now.
        if (const int sig = stop_signal; sig != 0) {
            stop_signal = 0;
            (void)::kill(::getpid(), sig);
        }
    }

    void install_handlers() {
        const struct sigaction quit = handler_action(restore_echo_and_reraise);
        ::sigaction(SIGQUIT, &quit, &previous_quit);
        const struct sigaction note = handler_action(note_job_signal);
        for (std::size_t i = 0; i < JOB_SIGNALS.size(); ++i) {
            // A stop signal ignored when the tool started stays ignored.
            if (::sigaction(JOB_SIGNALS[i], nullptr, &previous_job[i]) != 0 ||
                previous_job[i].sa_handler == SIG_IGN)
                continue;
            handled[i] = ::sigaction(JOB_SIGNALS[i], &note, nullptr) == 0;
        }
    }

    // Turns echo off, discarding what was typed before; a background job is
    // stopped here (SIGTTOU) until it is in the foreground.
    void quiet() {
        termios settings = saved;
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        for (;;) {
            throw_if_interrupted();
            echo_off = 1;
            if (::tcsetattr(fd.get(), TCSAFLUSH, &settings) == 0) return;
            const int err = errno;
            if (err != EINTR) throw_system_error("Cannot turn off the terminal's echo", err);
            if (stop_signal != 0) stop();
        }
    }

    // Echo back on, then the stop the signal asked for, by that signal; back
    // here once the process continues (at once in an orphaned process group,
    // where the system discards terminal stops).
    void stop() {
        const int sig = stop_signal;
        stop_signal = 0;
        // Gives up when SIGTTOU comes: a background job has not changed the terminal.
        while (::tcsetattr(fd.get(), TCSANOW, &saved) != 0 && errno == EINTR && stop_signal == 0) {
        }
        echo_off = 0;
        stop_signal = 0;
        struct sigaction ours {};
        const struct sigaction stopping = handler_action(SIG_DFL);
        ::sigaction(sig, &stopping, &ours);
        (void)::kill(::getpid(), sig);
        ::sigaction(sig, &ours, nullptr);
        continued = 0;
    }

    void write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd.get(), text.data(), text.size());
            if (n >= 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno != EINTR) throw_system_error("Cannot write on the terminal", errno);
            throw_if_interrupted();
            if (stop_signal != 0) {
                stop();
                quiet();
            }
        }
    }
};

SecretTerminal::SecretTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

SecretTerminal::~SecretTerminal() = default;

std::unique_ptr<SecretTerminal> SecretTerminal::open() {
    auto state = std::make_unique<State>();
    // No controlling terminal (a service, a CI job, setsid) fails with ENXIO.
    state->fd = UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!state->fd) return nullptr;
    if (::tcgetattr(state->fd.get(), &state->saved) != 0)
        throw_system_error("Cannot read the terminal settings", errno);
    echo_settings = state->saved;
    echo_fd = state->fd.get();
    stop_signal = 0;
    continued = 0;
    asking_thread = ::pthread_self();
    state->install_handlers();
    state->armed = true;
    // From here the destructor puts everything back.
    std::unique_ptr<SecretTerminal> terminal(new SecretTerminal(std::move(state)));
    terminal->state_->quiet();
    return terminal;
}

void SecretTerminal::show(std::string_view text) {
    state_->write_all(text);
}

SecretTerminal::Typed SecretTerminal::next() {
    State& s = *state_;
    // The signals wait, blocked, between the look at what came and the wait
    // for a key, which lets them in: none is missed in between.
    const sigset_t watched = watched_set();
    for (;;) {
        sigset_t before;
        ::pthread_sigmask(SIG_BLOCK, &watched, &before);
        if (pending_interruption() != 0 || stop_signal != 0 || continued != 0) {
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw_if_interrupted();
            if (stop_signal != 0) s.stop();
            continued = 0;
            s.quiet();
            return {Typed::Kind::resumed, 0};
        }
        sigset_t waiting = before;
        for (const int sig : WATCHED_SIGNALS)
            sigdelset(&waiting, sig);
        pollfd key{s.fd.get(), POLLIN, 0};
        const int ready = ::ppoll(&key, 1, nullptr, &waiting);
        const int poll_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (ready < 0) {
            if (poll_error == EINTR) continue;
            throw_system_error("Cannot read the terminal", poll_error);
        }
        unsigned char c = 0;
        const ssize_t n = ::read(s.fd.get(), &c, 1);
        if (n == 1) return {Typed::Kind::byte, c};
        if (n == 0) return {Typed::Kind::end, 0};
        if (errno != EINTR) throw_system_error("Cannot read the terminal", errno);
    }
}

void open_missing_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as the streams before it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
}

bool is_terminal(StandardStream stream) {
    return ::isatty(descriptor(stream)) != 0;
}

unsigned terminal_columns(StandardStream stream) {
    if (!is_terminal(stream)) return 0;
    winsize ws{};
    if (::ioctl(descriptor(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    if (!::localtime_r(&t, &local)) throw Error("Cannot read the local time");
    return local;
}

// A terminal here takes the UTF-8 bytes and the escape codes as they are.
struct ConsoleStreams::State {};

ConsoleStreams::ConsoleStreams() = default;

ConsoleStreams::~ConsoleStreams() = default;

// NOLINTBEGIN(concurrency-mt-unsafe): the guard's own rule, one thread only
LocalTimeIsUtc::LocalTimeIsUtc() {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
}

LocalTimeIsUtc::~LocalTimeIsUtc() {
    if (saved_tz_)
        ::setenv("TZ", saved_tz_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace vorlax
