#include <ostream>

#include "base/error.h"
#include "os/terminal.h"

namespace vorlax {

std::size_t read_secret_line(const std::string& prompt, std::ostream& out, std::span<unsigned char> line) {
    std::size_t used = 0;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        const EchoOff quiet;
        out << prompt << std::flush;
        for (;;) {
            const std::optional<unsigned char> c = read_input_byte();
            if (!c) {
                if (used == 0) throw Error("No answer: standard input ended");
                break;
            }
            if (*c == '\n') break;
            if (used == line.size()) throw Error("The line typed is too long");
            line[used++] = *c;
        }
    }
    // The user's Enter was not echoed.
    out << '\n';
    if (used > 0 && line[used - 1] == '\r') --used;
    return used;
}

}  // namespace vorlax
