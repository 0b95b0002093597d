#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>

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

// The console's own input or screen buffer, whatever the standard streams are.
HANDLE open_console(const wchar_t* name) {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

// The escape of a redraw: erase from the cursor to the line's end.
constexpr std::string_view ERASE_LINE_END = "\x1b[K";

// Writes UTF-8 `text` on the console `console` as UTF-16, each erase escape
// done as blanks from the cursor to the line's end (the cursor stays).
bool write_console(HANDLE console, std::string_view text) {
    while (!text.empty()) {
        const std::size_t erase = text.find(ERASE_LINE_END);
        const std::string_view piece = text.substr(0, erase);
        if (!piece.empty()) {
            const int size =
                ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), nullptr, 0);
            std::wstring wide(static_cast<std::size_t>(size), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(),
                                  size);
            for (std::wstring_view rest = wide; !rest.empty();) {
                DWORD written = 0;
                if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()), &written,
                                     nullptr) ||
                    written == 0)
                    return false;
                rest.remove_prefix(written);
            }
        }
        if (erase == std::string_view::npos) break;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (::GetConsoleScreenBufferInfo(console, &info) && info.dwSize.X > info.dwCursorPosition.X) {
            DWORD filled = 0;
            ::FillConsoleOutputCharacterW(console, L' ',
                                          static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X),
                                          info.dwCursorPosition, &filled);
        }
        text.remove_prefix(erase + ERASE_LINE_END.size());
    }
    return true;
}

// How many bytes at the end of `text` begin a character or an erase escape
// that the next write completes: they wait for it.
std::size_t unfinished_tail(std::string_view text) {
    for (std::size_t n = ERASE_LINE_END.size() - 1; n > 0; --n)
        if (text.ends_with(ERASE_LINE_END.substr(0, n))) return n;
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// std::cout's or std::cerr's text on its way to a console.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) { setp(buffer_, buffer_ + sizeof buffer_); }
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    ~ConsoleBuffer() override { write_out(0); }

protected:
    int_type overflow(int_type c) override {
        if (!write_out(unfinished_tail(pending()))) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return write_out(unfinished_tail(pending())) ? 0 : -1; }

private:
    std::string_view pending() const { return {pbase(), static_cast<std::size_t>(pptr() - pbase())}; }

    // Writes all but the last `kept` bytes, which move to the buffer's front.
    bool write_out(std::size_t kept) {
        const std::string_view text = pending();
        const bool written = write_console(console_, text.substr(0, text.size() - kept));
        std::copy(text.end() - static_cast<std::ptrdiff_t>(kept), text.end(), buffer_);
        setp(buffer_, buffer_ + sizeof buffer_);
        pbump(static_cast<int>(kept));
        return written;
    }

    HANDLE console_;
    char buffer_[4096];
};

}  // namespace

struct ConsoleStreams::State {
    std::unique_ptr<ConsoleBuffer> output, error;
    std::streambuf* saved_output = nullptr;
    std::streambuf* saved_error = nullptr;
};

ConsoleStreams::ConsoleStreams() : state_(std::make_unique<State>()) {
    DWORD mode = 0;
    if (const HANDLE out = handle_of(StandardStream::output); ::GetConsoleMode(out, &mode)) {
        std::cout.flush();
        state_->output = std::make_unique<ConsoleBuffer>(out);
        state_->saved_output = std::cout.rdbuf(state_->output.get());
    }
    if (const HANDLE err = handle_of(StandardStream::error); ::GetConsoleMode(err, &mode)) {
        std::cerr.flush();
        state_->error = std::make_unique<ConsoleBuffer>(err);
        state_->saved_error = std::cerr.rdbuf(state_->error.get());
    }
}

ConsoleStreams::~ConsoleStreams() {
    if (state_->output) {
        std::cout.flush();
        std::cout.rdbuf(state_->saved_output);
    }
    if (state_->error) {
        std::cerr.flush();
        std::cerr.rdbuf(state_->saved_error);
    }
}

struct SecretTerminal::State {
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE output = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    bool armed = false;  // the mode is saved and the control handler installed

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (armed) {
            ::SetConsoleMode(input, mode);
            echo_off = 0;
            ::SetConsoleCtrlHandler(restore_echo_on_exit, FALSE);
        }
        if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
        if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    }
};

SecretTerminal::SecretTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

SecretTerminal::~SecretTerminal() = default;

std::unique_ptr<SecretTerminal> SecretTerminal::open() {
    auto state = std::make_unique<State>();
    // A program without a console (a service, a detached process) has none to open.
    state->input = open_console(L"CONIN$");
    state->output = open_console(L"CONOUT$");
    if (state->input == INVALID_HANDLE_VALUE || state->output == INVALID_HANDLE_VALUE ||
        !::GetConsoleMode(state->input, &state->mode))
        return nullptr;
    echo_handle = state->input;
    echo_mode = state->mode;
    ::SetConsoleCtrlHandler(restore_echo_on_exit, TRUE);
    echo_off = 1;
    state->armed = true;
    if (!::SetConsoleMode(state->input, state->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        throw Error("Cannot turn off the console's echo");
    return std::unique_ptr<SecretTerminal>(new SecretTerminal(std::move(state)));
}

void SecretTerminal::show(std::string_view text) {
    if (!write_console(state_->output, text)) throw Error("Cannot write on the console");
}

SecretTerminal::Typed SecretTerminal::next() {
    // The console knows no job control: nothing is ever resumed here.
    throw_if_interrupted();
    unsigned char c = 0;
    DWORD n = 0;
    ::SetLastError(ERROR_SUCCESS);
    const BOOL read = ::ReadFile(state_->input, &c, 1, &n, nullptr);
    // Ctrl+C ends a console read with nothing read, maybe before the
    // control handler's thread has noted it.
    if (n == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED) throw Interrupted(SIGINT);
    throw_if_interrupted();
    if (!read) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return {Typed::Kind::end, 0};
        throw Error("Cannot read the console");
    }
    if (n == 0) return {Typed::Kind::end, 0};
    return {Typed::Kind::byte, c};
}

void open_missing_standard_streams() {
    // A console program started without a stream gets no handle there, and
    // files opened later never take its place: nothing to do.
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
