// The program runner on Windows: CreateProcess with the standard streams
// redirected, the output collected from pipes by two threads, so that neither
// pipe can fill up while the other is read. Tests may run programs from
// several threads at once.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "os/system_text_win32.h"
#include "support/command_line_win32.h"
#include "support/test_support.h"

namespace vorlax::test {

namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* put() { return &h_; }
    void close() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

void read_all(HANDLE pipe, std::string& sink) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        sink.append(buffer, n);
}

// The build machine's path of a path on Wine's drive Z: (where the tests'
// temporary folders are); any other argument as it is.
std::string unix_side(const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != 'Z' && arg[0] != 'z') || arg[1] != ':') return arg;
    std::string path = arg.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool is_windows_program(const std::string& program) {
    return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

// Names of environment variables compare without case on Windows.
struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return std::towupper(x) < std::towupper(y);
        });
    }
};

// This process's environment with `assignments` (NAME=VALUE) over it, as a
// block for CreateProcessW: the child's alone, so that runs from other
// threads keep theirs.
std::wstring environment_with(const std::vector<std::string>& assignments) {
    std::map<std::wstring, std::wstring, NoCase> variables;
    wchar_t* const block = ::GetEnvironmentStringsW();
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
        const std::wstring entry = at;
        // Entries such as "=C:=C:\\" (a drive's folder) start with their "=".
        const std::size_t equals = entry.find(L'=', 1);
        if (equals != std::wstring::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    ::FreeEnvironmentStringsW(block);
    for (const std::string& assignment : assignments) {
        const std::size_t equals = assignment.find('=');
        variables[wide(assignment.substr(0, equals))] = wide(assignment.substr(equals + 1));
    }
    std::wstring result;
    for (const auto& [name, value] : variables)
        result += name + L"=" + value + L'\0';
    return result + L'\0';
}

// A child inherits every inheritable handle of this process at its start:
// the handles of its standard streams are made inheritable, the child
// started and they closed here while this lock is held, so that no child
// started by another thread holds them (a pipe would then never end).
std::mutex starting;

// Starts `command_line` in `cwd` with the file `input` on its standard input
// and the environment `environment` (empty: this process's), and collects
// what it writes and its exit code.
RunResult run_process(std::wstring command_line, const std::string& cwd, const std::string& input,
                      std::wstring environment = {}) {
    // Under Wine a file just written and closed can still be held for a
    // moment by a child that another thread started: such a refusal passes.
    Handle in;
    for (int tries = 0; tries < 100; ++tries) {
        *in.put() = ::CreateFileW(wide(input).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in.get() != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Handle out_read, out_write, err_read, err_write;
    if (in.get() == INVALID_HANDLE_VALUE || !::CreatePipe(out_read.put(), out_write.put(), nullptr, 0) ||
        !::CreatePipe(err_read.put(), err_write.put(), nullptr, 0))
        throw std::runtime_error("cannot set up the standard streams of a child (error " +
                                 std::to_string(::GetLastError()) + ")");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
    PROCESS_INFORMATION process{};
    {
        const std::lock_guard<std::mutex> lock(starting);
        for (const HANDLE h : {in.get(), out_write.get(), err_write.get()})
            ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                              environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                                              environment.empty() ? nullptr : environment.data(),
                                              wide(cwd).c_str(), &startup, &process);
        const DWORD error = ::GetLastError();
        in.close();
        out_write.close();
        err_write.close();
        if (!started) throw std::runtime_error("cannot start a child (error " + std::to_string(error) + ")");
    }
    const Handle child(process.hProcess);
    const Handle thread(process.hThread);

    RunResult r;
    std::thread errors(read_all, err_read.get(), std::ref(r.err));
    read_all(out_read.get(), r.out);
    errors.join();
    ::WaitForSingleObject(child.get(), INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(child.get(), &status);
    r.status = static_cast<int>(status);
    return r;
}

// A Windows program's text streams write each LF as CR LF: its text as it
// was meant has each CR LF back as LF (a CR of its own, as a progress line's,
// stays), and the system's texts as the tests name them.
std::string text_as_meant(const std::string& text) {
    std::string meant;
    meant.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        meant += text[i];
    }
    return posix_system_texts(std::move(meant));
}

RunResult as_meant(RunResult r) {
    r.out = text_as_meant(std::move(r.out));
    r.err = text_as_meant(std::move(r.err));
    return r;
}

std::wstring command_line_of(const std::string& program, const std::vector<std::string>& args) {
    std::wstring command_line = quoted(wide(program));
    for (const std::string& arg : args)
        command_line += L" " + quoted(wide(arg));
    return command_line;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input) {
    TempDir io;
    write_text(io / "in", input);
    if (is_windows_program(program))
        return as_meant(run_process(command_line_of(program, args), cwd, io / "in"));

    // `env NAME=VALUE... vorlax.exe ...`: the variables set for the Windows
    // program alone.
    std::size_t assignments = 0;
    while (assignments < args.size() && args[assignments].find('=') != std::string::npos)
        ++assignments;
    if (program == "env" && assignments < args.size() && is_windows_program(args[assignments])) {
        const std::vector<std::string> set(args.begin(),
                                           args.begin() + static_cast<std::ptrdiff_t>(assignments));
        const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(assignments) + 1,
                                            args.end());
        return as_meant(
            run_process(command_line_of(args[assignments], rest), cwd, io / "in", environment_with(set)));
    }

    // The oracles (unzip, openssl, python3...) are the build machine's
    // programs. Wine starts one as it is, but gives it Wine's own standard
    // streams and does not wait for it: a shell redirects its streams into
    // files and writes its exit status last, which this side waits for. Paths
    // on drive Z: are given to it as the build machine's.
    std::vector<std::string> shell_args = {
        "-c",
        R"(d=$2; cd "$1" 2>"$d/err" && { shift 2; "$@" <"$d/in" >"$d/out" 2>"$d/err"; }; )"
        R"(echo $? >"$d/status.new"; mv "$d/status.new" "$d/status")",
        "sh",
        unix_side(cwd),
        unix_side(io.path()),
        unix_side(program)};
    for (const std::string& arg : args)
        shell_args.push_back(unix_side(arg));
    run_process(command_line_of("/bin/sh", shell_args), ".", io / "in");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists(io / "status")) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error(program + " did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunResult r;
    r.status = std::stoi(read_text(io / "status"));
    r.out = std::filesystem::exists(io / "out") ? read_text(io / "out") : "";
    r.err = std::filesystem::exists(io / "err") ? read_text(io / "err") : "";
    return r;
}

void make_owner_only(const std::string& path) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        throw std::runtime_error("cannot open the process token");
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!got || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        throw std::runtime_error("cannot name the running user");
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        throw std::runtime_error("cannot make an access list");
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = wide(path);
    const DWORD status = ::SetNamedSecurityInfoW(
        name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
        nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set the access list of " + path);
}

}  // namespace vorlax::test
