#include "os/terminal.h"
#include "base/error.h"

namespace vorlax {

std::optional<std::size_t> read_secret_line(const std::string& prompt, std::span<unsigned char> line) {
    const std::unique_ptr<SecretTerminal> terminal = SecretTerminal::open();
    if (!terminal) return std::nullopt;
    using Kind = SecretTerminal::Typed::Kind;
    // Echo is off before the prompt shows, so nothing typed after it is echoed.
    terminal->show(prompt);
    std::size_t used = 0;
    for (;;) {
        const SecretTerminal::Typed typed = terminal->next();
        if (typed.kind == Kind::resumed) {
            // The terminal dropped the unfinished line when the stop came.
            used = 0;
            terminal->show(prompt);
            continue;
        }
        if (typed.kind == Kind::end) {
            if (used == 0) throw Error("No answer: the terminal's input ended");
            break;
        }
        if (typed.value == '\n') break;
        if (used == line.size()) throw Error("The line typed is too long");
        line[used++] = typed.value;
    }
    // The user's Enter was not echoed.
    terminal->show("\n");
    if (used > 0 && line[used - 1] == '\r') --used;
    return used;
}

}  // namespace vorlax
