// Carry-less multiply folding for x86-64. The functions carry their own target
// attribute, so the rest of the program, and this path's fallback, run on any
// x86-64 CPU; the path is handed out only after the CPU has said it has
// PCLMULQDQ and SSE4.1.
#include "crc32_engine.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace vorlax::crc32_engine {

namespace {

// x^n mod P, the 32-bit remainder that stands in for a shift by n bits.
constexpr std::uint64_t x_pow_mod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000u) r ^= 0x104C11DB7u;
    }
    return r;
}
static_assert(x_pow_mod(32) == 0x04C11DB7u);

constexpr long long K_576 = static_cast<long long>(x_pow_mod(576));
constexpr long long K_512 = static_cast<long long>(x_pow_mod(512));
constexpr long long K_192 = static_cast<long long>(x_pow_mod(192));
constexpr long long K_128 = static_cast<long long>(x_pow_mod(128));

// Below this the set-up costs more than slicing.
constexpr std::size_t MIN_FOLD_SIZE = 64;

#define VORLAX_CLMUL __attribute__((target("pclmul,sse4.1")))

// A 128-bit block with its first byte in the top byte of the register, so
// bit i of the register is the coefficient of x^i of the block.
VORLAX_CLMUL inline __m128i load_block(const std::uint8_t* p, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// A = hi·x^64 + lo moved forward by d bits: A·x^d is congruent modulo P to
// hi·(x^(d+64) mod P) + lo·(x^d mod P), which fits in 96 bits. `k` holds
// those two remainders, high and low.
VORLAX_CLMUL inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

VORLAX_CLMUL std::uint32_t clmul_fold(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    if (size < MIN_FOLD_SIZE) return slice16(data, size, crc);
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i by_512 = _mm_set_epi64x(K_576, K_512);
    const __m128i by_128 = _mm_set_epi64x(K_192, K_128);

    // Starting from `crc` is the same as xoring it into the first four bytes
    // and starting from zero. Four lanes, 64 bytes apart, hide the multiply's
    // latency.
    __m128i x0 = _mm_xor_si128(load_block(data, reverse), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = load_block(data + 16, reverse);
    __m128i x2 = load_block(data + 32, reverse);
    __m128i x3 = load_block(data + 48, reverse);
    data += 64;
    size -= 64;
    for (; size >= 64; data += 64, size -= 64) {
        x0 = _mm_xor_si128(fold(x0, by_512), load_block(data, reverse));
        x1 = _mm_xor_si128(fold(x1, by_512), load_block(data + 16, reverse));
        x2 = _mm_xor_si128(fold(x2, by_512), load_block(data + 32, reverse));
        x3 = _mm_xor_si128(fold(x3, by_512), load_block(data + 48, reverse));
    }
    __m128i x = _mm_xor_si128(fold(x0, by_128), x1);
    x = _mm_xor_si128(fold(x, by_128), x2);
    x = _mm_xor_si128(fold(x, by_128), x3);
    for (; size >= 16; data += 16, size -= 16) {
        x = _mm_xor_si128(fold(x, by_128), load_block(data, reverse));
    }

    // The folded value A stands for every byte so far, and their register is
    // A·x^32 mod P: the register of A's own sixteen bytes started from zero.
    alignas(16) std::uint8_t folded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(x, reverse));
    return slice16(data, size, slice16(folded, sizeof folded, 0));
}

}  // namespace

Step clmul_step() {
    const bool usable = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return usable ? &clmul_fold : nullptr;
}

}  // namespace vorlax::crc32_engine

#else

namespace vorlax::crc32_engine {

Step clmul_step() { return nullptr; }

}  // namespace vorlax::crc32_engine

#endif
