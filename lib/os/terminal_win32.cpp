#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/error.h"
#include "os/interruption.h"
#include "os/terminal.h"

namespace vorlax {

namespace {

HANDLE handle_of(StandardStream stream) {
    switch (stream) {
        case StandardStream::input:
            return ::GetStdHandle(STD_INPUT_HANDLE);
        case StandardStream::output:
            return ::GetStdHandle(STD_OUTPUT_HANDLE);
        case StandardStream::error:
            break;
    }
    return ::GetStdHandle(STD_ERROR_HANDLE);
}

// The console mode to put back when Ctrl+C or closing the console ends the
// program while echo is off.
HANDLE echo_handle = nullptr;
DWORD echo_mode = 0;
volatile LONG echo_off = 0;

BOOL WINAPI restore_echo_on_exit(DWORD /*event*/) {
    if (echo_off) ::SetConsoleMode(echo_handle, echo_mode);
    return FALSE;  // the default handler ends the program
}

void restore_echo() {
    ::SetConsoleMode(echo_handle, echo_mode);
    echo_off = 0;
    ::SetConsoleCtrlHandler(restore_echo_on_exit, FALSE);
}

}  // namespace

EchoOff::EchoOff() {
    echo_handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(echo_handle, &echo_mode)) throw Error("Cannot read the console mode");
    ::SetConsoleCtrlHandler(restore_echo_on_exit, TRUE);
    echo_off = 1;
    if (!::SetConsoleMode(echo_handle, echo_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
        restore_echo();
        throw Error("Cannot turn off the console's echo");
    }
}

EchoOff::~EchoOff() {
    restore_echo();
}

void open_missing_standard_streams() {
    // A console program started without a stream gets no handle there, and
    // files opened later never take its place: nothing to do.
}

std::optional<unsigned char> read_input_byte() {
    throw_if_interrupted();
    unsigned char c = 0;
    DWORD n = 0;
    ::SetLastError(ERROR_SUCCESS);
    const BOOL read = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
    // Ctrl+C ends a console read with nothing read, maybe before the
    // control handler's thread has noted it.
    if (n == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED) throw Interrupted(SIGINT);
    throw_if_interrupted();
    if (!read) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return std::nullopt;
        throw Error("Cannot read standard input");
    }
    if (n == 0) return std::nullopt;
    return c;
}

bool is_terminal(StandardStream stream) {
    // Only a console has a console mode; pipes, files and NUL do not.
    DWORD mode = 0;
    return ::GetConsoleMode(handle_of(stream), &mode) != 0;
}

unsigned terminal_columns(StandardStream stream) {
    if (!is_terminal(stream)) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(handle_of(stream), &info) && info.srWindow.Right >= info.srWindow.Left)
        return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    if (::localtime_s(&local, &t) != 0) throw Error("Cannot read the local time");
    return local;
}

LocalTimeIsUtc::LocalTimeIsUtc() {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;  // NOLINT(concurrency-mt-unsafe): one thread only
    ::_putenv_s("TZ", "UTC0");
    ::_tzset();
}

LocalTimeIsUtc::~LocalTimeIsUtc() {
    // An empty value removes the variable.
    ::_putenv_s("TZ", saved_tz_ ? saved_tz_->c_str() : "");
    ::_tzset();
}

}  // namespace vorlax
