#pragma once

#include <iosfwd>
#include <string_view>

#include "base/error.h"

namespace vorlax {

// Where the library says that a valid command line almost certainly means
// something else: one "warning: <text>" line each, on the stream the command
// gives (standard error). What the command reads, writes and returns is the
// same with or without them. A default-made sink drops them.
//
// A strict sink (--strict) ends the run at the first warning instead: the
// line is printed, then a StrictStop is thrown, so a command whose warnings
// all come before it writes or sends anything leaves nothing behind.
class Warnings {
public:
    Warnings() = default;
    explicit Warnings(std::ostream& out, bool strict = false) : out_(&out), strict_(strict) {}

    void warn(std::string_view text);
    // A warning shown in a form of its own (the default-key banner), named by
    // `what`: a strict sink ends the run here as warn() does.
    void shown(std::string_view what) const;
    bool strict() const { return strict_; }

    // A sink that drops every warning, for callers that show none.
    static Warnings& none();

private:
    std::ostream* out_ = nullptr;
    bool strict_ = false;
};

// How --strict ends a run: a usage error (exit status 2) of a command line
// that was right, so its one line is shown without the usage line.
class StrictStop : public UsageError {
public:
    using UsageError::UsageError;
};

// The message a strict sink ends the run with.
inline constexpr std::string_view STRICT_MESSAGE = "warning treated as an error (--strict)";

}  // namespace vorlax
