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

// The console's own input or screen buffer, whatever the standard streams are.
HANDLE open_console(const wchar_t* name) {
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

}  // namespace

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
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(state_->output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            throw Error("Cannot write on the console");
        text.remove_prefix(written);
    }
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
