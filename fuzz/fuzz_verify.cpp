// Only a real signature verifies. The target signs a fixed message once with
// the default key; each input is a change to that signature and message: its
// first byte picks the starting signature (bit 0: the (r, n-s) twin, which is
// valid ECDSA too) and cuts or lengthens it (bits 1 and 2), the next 64 bytes
// are XORed into the signature, and the rest is XORed into the message (and
// lengthens it where it runs past). verify must answer true exactly when the
// result is the message untouched with one of the two valid signatures, and
// it never fails.
#include <openssl/bn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "keys/signing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view MESSAGE = "the message the verify target signs once";
constexpr std::size_t SIZE = vorlax::Signing::RAW_SIZE;

// The other valid signature of the same nonce: s replaced by n - s.
Bytes twin_of(const Bytes& signature) {
    static const std::uint8_t order[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    const vorlax::Bignum n(BN_bin2bn(order, sizeof order, nullptr));
    const vorlax::Bignum s(BN_bin2bn(signature.data() + SIZE / 2, SIZE / 2, nullptr));
    if (!n || !s || BN_sub(s.get(), n.get(), s.get()) != 1) std::abort();
    Bytes twin = signature;
    if (BN_bn2binpad(s.get(), twin.data() + SIZE / 2, SIZE / 2) != SIZE / 2) std::abort();
    return twin;
}

struct Fixture {
    vorlax::Signing signing{""};
    Bytes message{MESSAGE.begin(), MESSAGE.end()};
    Bytes valid[2];  // the signature and its twin

    Fixture() {
        signing.load_key(VORLAX_SOURCE_DIR "/keys/default_key.pem");
        valid[0] = signing.sign(message);
        valid[1] = twin_of(valid[0]);
        if (valid[0] == valid[1] || !signing.verify(message, valid[1])) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture f;
    const std::span<const std::uint8_t> input(data, size);
    const std::uint8_t how = input.empty() ? 0 : input[0];
    Bytes signature = f.valid[how & 1];
    if (how & 2) signature.pop_back();
    if (how & 4) signature.push_back(0);
    const std::span<const std::uint8_t> changes = input.empty() ? input : input.subspan(1);
    const std::size_t signature_changes = std::min(changes.size(), signature.size());
    for (std::size_t i = 0; i < signature_changes; ++i)
        signature[i] ^= changes[i];
    Bytes message = f.message;
    const std::span<const std::uint8_t> message_changes = changes.subspan(signature_changes);
    if (message_changes.size() > message.size()) message.resize(message_changes.size(), 0);
    for (std::size_t i = 0; i < message_changes.size(); ++i)
        message[i] ^= message_changes[i];

    const bool expected = message == f.message && (signature == f.valid[0] || signature == f.valid[1]);
    bool verified = false;
    try {
        verified = f.signing.verify(message, signature);
    } catch (...) {
        std::abort();  // a bad signature must never make verify fail
    }
    if (verified != expected) std::abort();
    return 0;
}
