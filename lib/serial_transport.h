#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlax {

// The tool's only access to a serial port: raw 8N1 at a given speed, no flow
// control, exclusive to this process, one frame written or read per call.
// Every failure of the operating system becomes an Error "exception : ...".
// The platform code lives in serial_transport_posix.cpp and
// serial_transport_win32.cpp behind this one interface (the protocol fuzz
// target links an in-memory line in their place).
class SERIAL_TRANSPORT {
public:
    // The most one receive returns: one response frame.
    static constexpr std::size_t RECEIVE_LIMIT = 256;
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

    // Stores the port name (passed on unchanged) and speed; touches no device.
    SERIAL_TRANSPORT(std::string port, std::uint32_t baudrate);
    virtual ~SERIAL_TRANSPORT();
    SERIAL_TRANSPORT(const SERIAL_TRANSPORT&) = delete;
    SERIAL_TRANSPORT& operator=(const SERIAL_TRANSPORT&) = delete;

    void open();
    void close();
    bool is_open() const { return handle_ != nullptr; }

    // Returns once every byte has been handed to the driver.
    void send(std::span<const std::uint8_t> data);

    // Waits until RECEIVE_LIMIT bytes have arrived or `timeout` has passed
    // since the call began and returns what arrived, possibly nothing. Bytes
    // beyond the limit stay queued for the next call; nothing is discarded.
    std::vector<std::uint8_t> receive(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Lets the line rest for `duration`, e.g. while the device restarts. Part
    // of the platform code so that an in-memory line can run it in virtual time.
    void pause(std::chrono::milliseconds duration);

    const std::string& port() const { return port_; }
    std::uint32_t baudrate() const { return baudrate_; }

private:
    struct Handle;  // the platform's open port
    struct CloseHandle {
        void operator()(Handle* handle) const;
    };

    std::string port_;
    std::uint32_t baudrate_;
    std::unique_ptr<Handle, CloseHandle> handle_;
};

// The transport's one failure: "exception : " and the system's text.
[[noreturn]] void throw_port_error(const std::string& text);

}  // namespace vorlax
