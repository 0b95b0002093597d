#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace vorlax::emulator {

// Runs vorlax-device-emulator as a child process with `args`, its output going
// to `output_file`; the constructor returns once the emulator has printed its
// port. The destructor stops the emulator and waits for it.
class EmulatorProcess {
public:
    EmulatorProcess(const std::vector<std::string>& args, std::string output_file);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    const std::string& port() const { return port_; }
    // Everything the emulator has printed so far after the port line.
    std::string events() const;
    // Waits for the emulator to end by itself; returns its exit status.
    int wait();

private:
    std::string output_file_;
    std::string port_;
    pid_t pid_ = -1;
};

}  // namespace vorlax::emulator
