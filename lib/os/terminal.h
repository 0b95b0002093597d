#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// While it lives, the text of std::cout and std::cerr reaches a Windows console
// as the characters it means: UTF-16 through WriteConsoleW (the C runtime would
// read the UTF-8 bytes in the console's code page), and a redraw's erase to the
// line's end ("\x1b[K") as blanks, since a console may show escape codes as
// text. Files and pipes, and every stream on POSIX, get the bytes unchanged.
class ConsoleStreams {
public:
    ConsoleStreams();
    ~ConsoleStreams();
    ConsoleStreams(const ConsoleStreams&) = delete;
    ConsoleStreams& operator=(const ConsoleStreams&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The width in columns of the terminal on `stream`: 0 when the stream is not
// a terminal, 80 when the terminal does not tell.
unsigned terminal_columns(StandardStream stream);

// The terminal the user answers a secret question on: the controlling
// terminal of the process (/dev/tty) on POSIX, as ssh and sudo ask, and the
// console (CONIN$, CONOUT$) on Windows; never the standard streams, which may
// be a pipe or a log. Its echo is off while it is open and comes back on every
// way out: its end, an exception, and the signals (or console events) that end
// the program. A stop at the question (Ctrl-Z, or a background job's read or
// write) turns echo back on before the process stops, and off again once it
// continues.
class SecretTerminal {
public:
    // The terminal, open with echo off; nothing when the process has none.
    static std::unique_ptr<SecretTerminal> open();
    ~SecretTerminal();
    SecretTerminal(const SecretTerminal&) = delete;
    SecretTerminal& operator=(const SecretTerminal&) = delete;

    // Writes `text` on the terminal.
    void show(std::string_view text);

    // What came next: a byte typed, the end of the input, or the news that
    // the process was stopped and has continued since, so that the question
    // is to be asked again (echo is off again by then).
    struct Typed {
        enum class Kind { byte, end, resumed } kind;
        unsigned char value;
    };
    Typed next();

    struct State;

private:
    explicit SecretTerminal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Shows `prompt` on the terminal the user answers on (SecretTerminal) and
// reads one line typed there, without echo, into `line` (a PIN), returning its
// length without the line end; nothing when the process has no such terminal.
// After a stop the prompt shows again and the line starts anew. Input ending
// first, or a line longer than `line`, fails.
std::optional<std::size_t> read_secret_line(const std::string& prompt, std::span<unsigned char> line);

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
