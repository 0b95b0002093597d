#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serial/serial_line.h"

namespace vorlax {

// A real serial port: raw 8N1 at a given speed, no flow control, exclusive to
// this process. Every failure of the operating system becomes an Error
// "exception : ...". The platform code lives in serial_transport_posix.cpp
// and serial_transport_win32.cpp behind this one class.
class SerialPort final : public SerialLine {
public:
    // Stores the port name (passed on unchanged) and speed; touches no device.
    SerialPort(std::string port, std::uint32_t baudrate);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void open() override;
    void close() override;
    bool is_open() const override { return handle_ != nullptr; }
    void send(std::span<const std::uint8_t> data) override;
    std::size_t receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override;
    void pause(std::chrono::milliseconds duration) override;
    bool discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) override;

    // For a port updated on a thread of its own, which a stop signal does
    // not interrupt: its waits also end as soon as wake_stop_waits() is
    // called (on Windows, which has no such wake, they look for a stop
    // every `interval`).
    void look_for_stops(std::chrono::milliseconds interval) { stop_interval_ = interval; }
    // Ends the waits of every port that looks for stops, once a stop was
    // asked for, so that each sees it at once; safe from any thread.
    static void wake_stop_waits();

private:
    struct Handle;  // the platform's open port
    struct CloseHandle {
        void operator()(Handle* handle) const;
    };

    std::string port_;
    std::uint32_t baudrate_;
    std::chrono::milliseconds stop_interval_{0};
    std::unique_ptr<Handle, CloseHandle> handle_;
};

// The tool's only access to a serial line: one frame written or read per
// call, over the real port it is named or over a line it is given.
class SERIAL_TRANSPORT {
public:
    // The most one receive returns: one response frame.
    static constexpr std::size_t RECEIVE_LIMIT = 256;
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

    // Over the real port `port` at `baudrate`; touches no device.
    SERIAL_TRANSPORT(std::string port, std::uint32_t baudrate);
    // Over `line`, which must outlive the transport.
    explicit SERIAL_TRANSPORT(SerialLine& line);
    virtual ~SERIAL_TRANSPORT();
    SERIAL_TRANSPORT(const SERIAL_TRANSPORT&) = delete;
    SERIAL_TRANSPORT& operator=(const SERIAL_TRANSPORT&) = delete;

    void open() { line_.open(); }
    void close() { line_.close(); }
    bool is_open() const { return line_.is_open(); }

    // Returns once every byte has been handed to the driver.
    void send(std::span<const std::uint8_t> data) { line_.send(data); }

    // Waits until RECEIVE_LIMIT bytes have arrived or `timeout` has passed
    // since the call began and returns what arrived, possibly nothing. Bytes
    // beyond the limit stay queued for the next call; nothing is discarded.
    std::vector<std::uint8_t> receive(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Lets the line rest for `duration`, e.g. while the device restarts; an
    // in-memory line runs it in virtual time.
    void pause(std::chrono::milliseconds duration) { line_.pause(duration); }

    // Drops what arrives until the line has been quiet for `quiet`, for at
    // most `bound`: what a killed run's frame was answered with, still on its
    // way when the port was opened. Returns whether the line fell quiet.
    bool discard_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
        return line_.discard_until_quiet(quiet, bound);
    }

private:
    std::unique_ptr<SerialLine> own_line_;  // the real port, when named
    SerialLine& line_;
};

// The transport's one failure: "exception : " and the system's text.
[[noreturn]] void throw_port_error(const std::string& text);

// Said after the failure to open a port that is not there.
inline constexpr std::string_view PORTS_HINT = "; vorlax ius ports lists the ports present";

}  // namespace vorlax
