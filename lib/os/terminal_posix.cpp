#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include <cerrno>
#include <csignal>

#include "base/error.h"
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

// The settings to put back when SIGQUIT ends the program while echo is off.
// The stop signals need no handler here: their read fails with EINTR, the
// Interrupted exception unwinds, and the destructor restores echo.
termios echo_settings{};
volatile std::sig_atomic_t echo_off = 0;
struct sigaction previous_quit_action {};

// Async-signal-safe: tcsetattr, signal and raise only.
extern "C" void restore_echo_and_reraise(int sig) {
    if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &echo_settings);
    (void)std::signal(sig, SIG_DFL);
    (void)std::raise(sig);
}

void restore_echo() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &echo_settings);
    echo_off = 0;
    ::sigaction(SIGQUIT, &previous_quit_action, nullptr);
}

}  // namespace

EchoOff::EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &echo_settings) != 0)
        throw_system_error("Cannot read the terminal settings", errno);
    struct sigaction act {};
    act.sa_handler = restore_echo_and_reraise;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGQUIT, &act, &previous_quit_action);
    termios quiet = echo_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        const int err = errno;
        restore_echo();
        throw_system_error("Cannot turn off the terminal's echo", err);
    }
}

EchoOff::~EchoOff() {
    restore_echo();
}

void open_missing_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as the streams before it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
}

std::optional<unsigned char> read_input_byte() {
    for (;;) {
        // Also seen after a read that a stop cut short (EINTR).
        throw_if_interrupted();
        unsigned char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n == 0) return std::nullopt;
        if (errno != EINTR) throw_system_error("Cannot read standard input", errno);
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
