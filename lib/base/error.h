#pragma once

#include <stdexcept>
#include <string>

namespace vorlax {

// A failure that ends the running command. The message is the one line the
// user reads on stderr; only the entry point catches it.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the command line itself: the entry point shows it together with
// the usage line of the command that raised it.
class UsageError : public Error {
public:
    using Error::Error;
};

// The operating system's text for the error number `err`, as strerror gives it
// but safe to call from any thread.
std::string system_error_text(int err);

// Builds an Error from the operating system's text for `err`: "<what>: <strerror>".
[[noreturn]] void throw_system_error(const std::string& what, int err);

}  // namespace vorlax
