/*
 * Asks the system whether a standard stream is a terminal and how wide it is, and converts times
 * to local calendar form, which LocalTimeIsUtc switches to UTC for the process while it lives.
 */
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include "error.h"
#include "terminal.h"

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

}  // namespace

bool is_terminal(StandardStream stream) {
    return ::isatty(descriptor(stream)) != 0;
}

unsigned terminal_columns(StandardStream stream) {
    if (!is_terminal(stream)) return 0;
    winsize ws{};
    // A successful call can still report 0 columns; 80 then stands in, so 0 is returned only for a
    // non-terminal.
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
    // A TZ that was unset is removed again, since an empty value is a different setting.
    if (saved_tz_)
        ::setenv("TZ", saved_tz_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace vorlax
