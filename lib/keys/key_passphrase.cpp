#include "keys/key_passphrase.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.h"
#include "keys/key_codec.h"
#include "keys/secret_memory.h"
#include "os/terminal.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// Pass phrases longer than this are not typed, and a file larger is not one.
constexpr std::size_t MAX_PASSPHRASE = 1024;

// The characters of a UTF-8 text: its bytes but the continuation bytes.
std::size_t characters(const SecretBytes& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](unsigned char byte) { return (byte & 0xC0) != 0x80; }));
}

// The file the environment names, if any. The tool reads its environment on one thread only.
std::optional<std::string> passphrase_file() {
    const char* path = std::getenv(PASSPHRASE_FILE_VARIABLE);  // NOLINT(concurrency-mt-unsafe)
    if (!path || *path == '\0') return std::nullopt;
    return std::string(path);
}

// The file's one line, read only when no one but its owner (root or the
// user) may write it, as a PIN file: anyone else could choose the pass
// phrase a new key is encrypted with; nor read it: the key is only as secret.
SecretBytes read_passphrase_file(const std::string& path) {
    guard_key_material();
    const OpenedFile file = open_file_to_trust(path);
    if (const auto why = why_untrusted_secret(file))
        throw Error("Pass phrase file " + path + " refused: " + *why);
    SecretBytes line =
        read_secret_file(file, path, MAX_PASSPHRASE, path + ": not a pass phrase file (larger than 1 KiB)");
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // A second line would be taken for part of the pass phrase, or dropped unseen.
    if (std::find(line.begin(), line.end(), '\n') != line.end())
        throw Error(path + ": a pass phrase file holds one line");
    return line;
}

std::optional<SecretBytes> typed_line(const std::string& prompt) {
    SecretBytes typed(MAX_PASSPHRASE);
    const std::optional<std::size_t> size = read_secret_line(prompt, typed);
    if (!size) return std::nullopt;
    typed.resize(*size);
    return typed;
}

[[noreturn]] void no_passphrase(const std::string& key) {
    throw Error("No pass phrase for the encrypted key " + key + ": set " + PASSPHRASE_FILE_VARIABLE +
                " or run on a terminal");
}

}  // namespace

SecretBytes key_passphrase(const std::string& key) {
    guard_key_material();
    if (const auto path = passphrase_file()) return read_passphrase_file(*path);
    std::optional<SecretBytes> typed = typed_line("Pass phrase for " + key + ": ");
    if (!typed) no_passphrase(key);
    return std::move(*typed);
}

std::string wrong_passphrase_note(const SecretBytes& tried) {
    const auto path = passphrase_file();
    if (!path) return {};
    const auto last = std::find_if(tried.rbegin(), tried.rend(), [](unsigned char c) { return c != ' '; });
    const auto spaces = static_cast<std::size_t>(last - tried.rbegin());
    if (spaces == 0) return {};
    return "; the pass phrase in " + *path + " ends with " +
           (spaces == 1 ? std::string("a space, which is part of it")
                        : std::to_string(spaces) + " spaces, which are part of it");
}

SecretBytes new_key_passphrase(const std::string& key) {
    guard_key_material();
    SecretBytes chosen;
    if (const auto path = passphrase_file()) {
        chosen = read_passphrase_file(*path);
    } else {
        std::optional<SecretBytes> first = typed_line("Pass phrase for " + key + ": ");
        if (!first) no_passphrase(key);
        const std::optional<SecretBytes> again = typed_line("The same pass phrase again: ");
        if (!again) no_passphrase(key);
        if (*first != *again) throw Error("The pass phrases typed differ; no key was written");
        chosen = std::move(*first);
    }
    if (chosen.empty()) throw Error("The pass phrase is empty; no key was written");
    if (characters(chosen) < MIN_NEW_PASSPHRASE)
        throw Error("The pass phrase is shorter than " + std::to_string(MIN_NEW_PASSPHRASE) +
                    " characters; no key was written");
    return chosen;
}

}  // namespace vorlax
