/*
 * Runs a program as a child process for tests and hands back its exit status and what it wrote,
 * with small file helpers beside it. The child's three standard streams are plain files in a
 * temporary folder: the input is written before the start, and the output is read after the child
 * has ended. With no pipe involved, a child that writes a lot before it reads its input cannot
 * block against its parent.
 */
#include "test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorlax::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vorlax-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and templ holds the real name afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input) {
    TempDir io;
    write_text(io / "in", input);
    const std::string out = io / "out", err = io / "err", in = io / "in";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // posix_spawn has no portable chdir action in glibc 2.36's API surface, so
    // the child runs through /bin/sh -c 'cd "$0" && exec "$@"'.
    std::vector<std::string> full = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, program};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of full, which must not grow or change until the child
    // has been started.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    RunResult r;
    // A program that cannot be found still gets this far, since /bin/sh itself did start: the
    // shell then reports 127. Death by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

RunResult run_vorlax(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input) {
    return run_program(VORLAX_BINARY, args, cwd, input);
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace vorlax::test
