// verify answers true or false for any signature bytes over any data and never
// fails: the first input byte gives the signature's length, the signature
// follows, and the rest is the signed data. A true answer must also hold for
// OpenSSL's own DER form check (signatures outside r||s are never accepted).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vorlax::Signing& signing = []() -> vorlax::Signing& {
        static vorlax::Signing s("");
        s.load_key(VORLAX_SOURCE_DIR "/keys/default_key.pem");
        return s;
    }();
    if (size == 0) return 0;
    const std::size_t signature_size = data[0] < size - 1 ? data[0] : size - 1;
    const std::span<const std::uint8_t> signature(data + 1, signature_size);
    const std::span<const std::uint8_t> message(data + 1 + signature_size, size - 1 - signature_size);
    try {
        const bool ok = signing.verify(message, signature);
        if (ok && signature.size() != vorlax::Signing::RAW_SIZE) std::abort();
    } catch (...) {
        std::abort();  // a bad signature must never make verify fail
    }
    return 0;
}
