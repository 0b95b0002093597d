/*
 * Runs a transport over a port it owns or a line it borrows.
 */
#include "serial/serial_transport.h"

#include "base/error.h"

namespace vorlax {

SerialPort::SerialPort(std::string port, std::uint32_t baudrate)
    : port_(std::move(port)), baudrate_(baudrate) {}

SerialPort::~SerialPort() {
    close();
}

// own_line_ is declared before line_, so the port exists when the reference binds to it.
SERIAL_TRANSPORT::SERIAL_TRANSPORT(std::string port, std::uint32_t baudrate)
    : own_line_(std::make_unique<SerialPort>(std::move(port), baudrate)), line_(*own_line_) {}

SERIAL_TRANSPORT::SERIAL_TRANSPORT(SerialLine& line) : line_(line) {}

SERIAL_TRANSPORT::~SERIAL_TRANSPORT() {
    // Closes a borrowed line too.
    close();
}

std::vector<std::uint8_t> SERIAL_TRANSPORT::receive(std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> got(RECEIVE_LIMIT);
    // Ten bytes by the timeout leave a vector of ten, none an empty one.
    got.resize(line_.receive(got, timeout));
    return got;
}

void throw_port_error(const std::string& text) {
    throw Error("exception : " + text);
}

}  // namespace vorlax
