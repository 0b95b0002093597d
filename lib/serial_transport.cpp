#include "serial_transport.h"

#include "error.h"

namespace vorlax {

void throw_port_error(const std::string& text) {
    throw Error("exception : " + text);
}

}  // namespace vorlax
