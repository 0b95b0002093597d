/*
 * Holds the transport's platform-neutral parts: construction without opening, closing on
 * destruction, and the shared prefix of port errors.
 */
#include "serial_transport.h"

#include "error.h"

namespace vorlax {

SERIAL_TRANSPORT::SERIAL_TRANSPORT(std::string port, std::uint32_t baudrate)
    : port_(std::move(port)), baudrate_(baudrate) {}

SERIAL_TRANSPORT::~SERIAL_TRANSPORT() {
    close();
}

void throw_port_error(const std::string& text) {
    throw Error("exception : " + text);
}

}  // namespace vorlax
