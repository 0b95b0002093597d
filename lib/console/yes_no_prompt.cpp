#include "console/yes_no_prompt.h"

#include <istream>
#include <ostream>

#include "base/ascii.h"
#include "base/error.h"
#include "os/interruption.h"

namespace vorlax {

bool query_func(const std::string& question, bool default_answer, std::istream& in, std::ostream& out) {
    const char* suffix = default_answer ? " [Y/n]" : " [y/N]";
    for (;;) {
        throw_if_interrupted();
        out << question << ' ' << suffix << std::endl;
        std::string line;
        if (!std::getline(in, line)) {
            // A stop cuts the read short (EINTR), which the stream takes for its end.
            throw_if_interrupted();
            throw Error("No answer: standard input ended");
        }
        // A line typed on Windows, or piped from a file written there, ends in CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = ascii_lower(line);
        if (line.empty()) return default_answer;
        if (line == "y" || line == "yes") return true;
        if (line == "n" || line == "no") return false;
        out << "Please respond with y/n" << std::endl;
    }
}

}  // namespace vorlax
