#pragma once

#include <iosfwd>
#include <string_view>

namespace vorlax {

// Where the library says that a valid command line almost certainly means
// something else: one "warning: <text>" line each, on the stream the command
// gives (standard error). What the command reads, writes and returns is the
// same with or without them. A default-made sink drops them.
class Warnings {
public:
    Warnings() = default;
    explicit Warnings(std::ostream& out) : out_(&out) {}

    void warn(std::string_view text);

    // A sink that drops every warning, for callers that show none.
    static Warnings& none();

private:
    std::ostream* out_ = nullptr;
};

}  // namespace vorlax
