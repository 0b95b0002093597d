/*
 * Starts the emulator with its output sent to a file and learns about it by rereading that file:
 * the first line is the port, the rest are events. pid_ is positive while the child still has to
 * be waited for and -1 afterwards, which keeps wait() and the destructor from reaping it twice.
 */
#include "emulator_process.h"

#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace vorlax::emulator {

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, std::string output_file)
    : output_file_(std::move(output_file)) {
    std::vector<std::string> argv = {VORLAX_EMULATOR};
    argv.insert(argv.end(), args.begin(), args.end());
    tools::ChildStreams streams;
    streams.output = output_file_;
    pid_ = tools::spawn_child(argv, streams);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string out = read_all(output_file_);
        // Only a line with its newline counts, so a port number caught half written is not taken.
        if (const auto eol = out.find('\n'); eol != std::string::npos) {
            port_ = out.substr(0, eol);
            return;
        }
        int status = 0;
        // A match means the child has ended and is already reaped, so pid_ is cleared without
        // another wait.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the device emulator ended at once: " + out);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            // A constructor that throws never gets its destructor run, so the child has to be
            // killed and reaped here.
            tools::wait_child(pid_);
            pid_ = -1;
            throw std::runtime_error("the device emulator printed no port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

EmulatorProcess::~EmulatorProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    tools::wait_child(pid_);
}

std::string EmulatorProcess::events() const {
    const std::string out = read_all(output_file_);
    const auto eol = out.find('\n');
    return eol == std::string::npos ? "" : out.substr(eol + 1);
}

int EmulatorProcess::wait() {
    if (pid_ <= 0) return -1;
    const int status = tools::wait_child(pid_);
    pid_ = -1;
    return status;
}

}  // namespace vorlax::emulator
