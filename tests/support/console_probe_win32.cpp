// Runs a program in the console it was started in and writes what that console's
// screen buffer then shows, read back with ReadConsoleOutputCharacterW: what a
// user at a Windows console sees, whatever the program wrote to reach it.
// Usage: console_probe.exe SCREEN_FILE PROGRAM [ARG...]
//   SCREEN_FILE gets the buffer's lines from the cursor's line at the start
//   to the cursor's line at the end, in UTF-8, each without its trailing
//   blanks; the exit code is the program's.
#include <windows.h>

#include <string>
#include <vector>

#include "os/system_text_win32.h"
#include "support/command_line_win32.h"

namespace {

using vorlax::test::quoted;

int fail(const char* what) {
    ::fprintf(stderr, "console_probe: %s (error %lu)\n", what, ::GetLastError());
    return 125;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return fail("usage: console_probe.exe SCREEN_FILE PROGRAM [ARG...]");
    // The console this process was started in (Wine's, on the terminal that
    // runs it), which the program below shares: its standard streams are that console.
    const HANDLE screen =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &before))
        return fail("not started in a console");

    std::wstring command_line = quoted(argv[2]);
    for (int i = 3; i < argc; ++i)
        command_line += L" " + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        return fail("cannot start the program");
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(screen, &info)) return fail("no screen buffer information");
    std::string shown;
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = before.dwCursorPosition.Y; y <= info.dwCursorPosition.Y; ++y) {
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                           &read))
            return fail("cannot read the screen buffer");
        std::wstring line(row.data(), read);
        line.erase(line.find_last_not_of(L' ') + 1);
        shown += vorlax::narrow(line) + "\n";
    }
    const HANDLE file =
        ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !::WriteFile(file, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr))
        return fail("cannot write the screen file");
    ::CloseHandle(file);
    return static_cast<int>(status);
}
