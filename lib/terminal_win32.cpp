/*
 * Queries the Windows console for a stream's presence and width, and converts times through the C
 * runtime, whose TZ variable LocalTimeIsUtc holds at UTC0 from construction to destruction.
 */
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "error.h"
#include "terminal.h"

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

}  // namespace

bool is_terminal(StandardStream stream) {
    // Only a console has a console mode; pipes, files and NUL do not.
    DWORD mode = 0;
    return ::GetConsoleMode(handle_of(stream), &mode) != 0;
}

unsigned terminal_columns(StandardStream stream) {
    if (!is_terminal(stream)) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Window edges are inclusive, hence the + 1: Left 0 and Right 119 give 120 columns. The
    // visible window is measured, not the buffer, which may be wider.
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
    // Copied before _putenv_s changes the environment that the pointer refers to.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;  // NOLINT(concurrency-mt-unsafe): one thread only
    ::_putenv_s("TZ", "UTC0");
    ::_tzset();
}

// Without the closing _tzset the runtime would keep converting with UTC0.
LocalTimeIsUtc::~LocalTimeIsUtc() {
    // An empty value removes the variable.
    ::_putenv_s("TZ", saved_tz_ ? saved_tz_->c_str() : "");
    ::_tzset();
}

}  // namespace vorlax
