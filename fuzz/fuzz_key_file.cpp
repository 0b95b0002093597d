// Any key file either loads as a usable P-256 key or fails with the tool's own
// error; garbage never crashes the decoder or leaves a half-loaded key. The
// seeds are keys in every form the tool reads, and the mutator mostly changes
// the DER inside a PEM block, re-encoded, so that inputs reach the decoder
// instead of stopping at the armour.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keys/signing.h"
#include "private_files.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";
constexpr std::size_t LINE = 64;  // base64 characters per PEM line

// One PEM block of a text: its body lies between the header line and the footer.
struct Block {
    std::size_t body_begin, body_end;
};

std::vector<Block> blocks_of(std::string_view text) {
    std::vector<Block> blocks;
    for (std::size_t at = text.find(BEGIN); at != std::string_view::npos; at = text.find(BEGIN, at + 1)) {
        const std::size_t line_end = text.find('\n', at);
        if (line_end == std::string_view::npos) break;
        const std::size_t footer = text.find(END, line_end);
        if (footer == std::string_view::npos) break;
        blocks.push_back({line_end + 1, footer});
        at = footer;
    }
    return blocks;
}

std::vector<std::uint8_t> base64_decode(std::string_view body) {
    std::string digits;
    std::copy_if(body.begin(), body.end(), std::back_inserter(digits),
                 [](char c) { return c != '\n' && c != '\r' && c != ' ' && c != '\t'; });
    if (digits.empty() || digits.size() % 4 != 0) return {};
    std::vector<std::uint8_t> der(digits.size() / 4 * 3);
    const int size = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(digits.data()),
                                     static_cast<int>(digits.size()));
    if (size < 0) return {};
    // EVP_DecodeBlock counts the padding's zero bytes too.
    const auto padding = static_cast<std::size_t>(std::count(digits.end() - 2, digits.end(), '='));
    der.resize(static_cast<std::size_t>(size) - padding);
    return der;
}

std::string base64_lines(const std::vector<std::uint8_t>& der) {
    std::string digits(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(digits.data()), der.data(),
                                     static_cast<int>(der.size()));
    digits.resize(static_cast<std::size_t>(size));
    std::string lines;
    for (std::size_t at = 0; at < digits.size(); at += LINE)
        lines += digits.substr(at, LINE) + "\n";
    return lines;
}

}  // namespace

// One input in eight is mutated as plain bytes (armour, labels and headers
// included); the others have the DER of one PEM block mutated and put back.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<Block> blocks = blocks_of(text);
    if (blocks.empty() || seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
    const Block block = blocks[(seed / 8) % blocks.size()];
    std::vector<std::uint8_t> der =
        base64_decode(std::string_view(text).substr(block.body_begin, block.body_end - block.body_begin));
    if (der.empty()) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t used = der.size();
    der.resize(std::max<std::size_t>(used * 2, 64));
    der.resize(LLVMFuzzerMutate(der.data(), used, der.size()));
    const std::string mutated =
        text.substr(0, block.body_begin) + base64_lines(der) + text.substr(block.body_end);
    if (mutated.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::copy(mutated.begin(), mutated.end(), data);
    return mutated.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vorlax::fuzz::PrivateFiles files;
    // An encrypted input gets its pass phrase from a file, never from a
    // prompt that would stop a fuzzer run on a terminal.
    static const bool passphrase_set = [] {
        static constexpr std::uint8_t phrase[] = {'f', 'u', 'z', 'z', '\n'};
        const std::string path = files.add("passphrase", phrase);
        // Set once, before anything else of the run reads the environment.
        return ::setenv("VORLAX_KEY_PASSPHRASE_FILE", path.c_str(), 1) == 0;  // NOLINT(concurrency-mt-unsafe)
    }();
    if (!passphrase_set) std::abort();
    files.write_input({data, size});
#ifdef VORLAX_FUZZ_NO_DEFAULT_KEY
    vorlax::Signing signing("");
#else
    vorlax::Signing signing(vorlax::default_key_setting());
#endif
    try {
        signing.load_key(files.input());
    } catch (const vorlax::Error&) {
        return 0;
    }
    static const std::uint8_t message[] = {'m', 's', 'g'};
    if (signing.get_vk().size() != vorlax::Signing::RAW_SIZE) std::abort();
    if (!signing.verify(message, signing.sign(message))) std::abort();
    return 0;
}
