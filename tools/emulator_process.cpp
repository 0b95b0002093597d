#include "emulator_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// POSIX declares environ in no header (glibc only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vorlax::emulator {

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, std::string output_file)
    : output_file_(std::move(output_file)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> full = {VORLAX_EMULATOR};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(full.size() + 1);
    std::transform(full.begin(), full.end(), std::back_inserter(argv),
                   [](std::string& a) { return a.data(); });
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, VORLAX_EMULATOR, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " VORLAX_EMULATOR);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string out = read_all(output_file_);
        if (const auto eol = out.find('\n'); eol != std::string::npos) {
            port_ = out.substr(0, eol);
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the device emulator ended at once: " + out);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("the device emulator printed no port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

EmulatorProcess::~EmulatorProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string EmulatorProcess::events() const {
    const std::string out = read_all(output_file_);
    const auto eol = out.find('\n');
    return eol == std::string::npos ? "" : out.substr(eol + 1);
}

int EmulatorProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorlax::emulator
