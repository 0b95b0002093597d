#pragma once

#include <cstddef>
#include <ctime>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace vorlax {

// The tool's access to the console it runs in: whether a standard stream is a
// terminal, its width, and the local clock. The platform code lives in
// terminal_posix.cpp and terminal_win32.cpp behind this one interface.

enum class StandardStream { input, output, error };

// Opens the null device on each standard stream that is closed, so that no
// file or port the tool opens later takes its number (the port would count as
// the tool's own terminal, and output meant for the stream could land in a file).
void open_missing_standard_streams();

bool is_terminal(StandardStream stream);

// The width in columns of the terminal on `stream`: 0 when the stream is not
// a terminal, 80 when the terminal does not tell.
unsigned terminal_columns(StandardStream stream);

// Turns off the echo of the terminal on standard input while it exists. Echo
// comes back on every way out: its end, an exception, and the signals (or
// console events) that end the program.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

// The next byte of standard input; nothing at its end.
std::optional<unsigned char> read_input_byte();

// Shows `prompt` on `out` and reads one line from the terminal on standard
// input, without echo, into `line` (a PIN), returning its length without the
// line end. Input ending first, or a line longer than `line`, fails.
std::size_t read_secret_line(const std::string& prompt, std::ostream& out, std::span<unsigned char> line);

// The local calendar time of `t`, as the system's time zone rules give it.
std::tm local_time(std::time_t t);

// While it lives, the C library's local time is UTC, so that a library which
// stores dates only through local time (libzip's entry dates) stores a UTC
// date unchanged, even in the hour a summer-time change skips. It changes the
// process's TZ: not for use while other threads read the clock.
class LocalTimeIsUtc {
public:
    LocalTimeIsUtc();
    ~LocalTimeIsUtc();
    LocalTimeIsUtc(const LocalTimeIsUtc&) = delete;
    LocalTimeIsUtc& operator=(const LocalTimeIsUtc&) = delete;

private:
    std::optional<std::string> saved_tz_;
};

}  // namespace vorlax
