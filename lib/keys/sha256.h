#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "keys/openssl_handles.h"

namespace vorlax {

using Sha256 = std::array<std::uint8_t, 32>;

// A SHA-256 digest taken piece by piece, as bytes are read.
class Sha256Digest {
public:
    Sha256Digest();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given; the object is spent afterwards.
    Sha256 finish();

private:
    MdCtx ctx_;
};

// The digest as 64 lower-case hex digits.
std::string sha256_text(const Sha256& digest);

}  // namespace vorlax
