// Carry-less multiply folding for x86-64. The functions carry their own target
// attributes, so the rest of the program, and the fallbacks, run on any x86-64
// CPU; a path is handed out only after the CPU has said it has the
// instructions.
#include "crc/crc32_engine.h"

#if defined(__x86_64__)

#include <cpuid.h>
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

// The two remainders that move a 128-bit block forward by `bits`.
constexpr long long k_high(unsigned bits) {
    return static_cast<long long>(x_pow_mod(bits + 64));
}
constexpr long long k_low(unsigned bits) {
    return static_cast<long long>(x_pow_mod(bits));
}

// Below these the set-up costs more than the narrower step.
constexpr std::size_t MIN_FOLD_SIZE = 64;
constexpr std::size_t MIN_WIDE_FOLD_SIZE = 256;

#define VORLAX_CLMUL __attribute__((target("pclmul,sse4.1")))
#define VORLAX_VPCLMUL __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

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

VORLAX_CLMUL inline __m128i reverse_bytes() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Folds the remaining whole blocks into `x`, then turns it into the register
// and runs the last few bytes through it.
VORLAX_CLMUL inline std::uint32_t finish(__m128i x, const std::uint8_t* data, std::size_t size) {
    const __m128i reverse = reverse_bytes();
    const __m128i by_128 = _mm_set_epi64x(k_high(128), k_low(128));
    for (; size >= 16; data += 16, size -= 16) {
        x = _mm_xor_si128(fold(x, by_128), load_block(data, reverse));
    }
    // The folded value A stands for every byte so far, and their register is
    // A·x^32 mod P: the register of A's own sixteen bytes started from zero.
    alignas(16) std::uint8_t folded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(x, reverse));
    return slice16(data, size, slice16(folded, sizeof folded, 0));
}

VORLAX_CLMUL std::uint32_t clmul_fold(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    if (size < MIN_FOLD_SIZE) return slice16(data, size, crc);
    const __m128i reverse = reverse_bytes();
    const __m128i by_512 = _mm_set_epi64x(k_high(512), k_low(512));
    const __m128i by_128 = _mm_set_epi64x(k_high(128), k_low(128));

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
    return finish(x, data, size);
}

// The same folding with two blocks per register: each 256-bit register holds
// two consecutive blocks, and each of its halves folds on its own.
VORLAX_VPCLMUL inline __m256i load_pair(const std::uint8_t* p, __m256i reverse) {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

VORLAX_VPCLMUL inline __m256i fold_pair(__m256i a, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11), _mm256_clmulepi64_epi128(a, k, 0x00));
}

VORLAX_VPCLMUL std::uint32_t vpclmul_fold(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    if (size < MIN_WIDE_FOLD_SIZE) return clmul_fold(data, size, crc);
    const __m256i reverse = _mm256_broadcastsi128_si256(reverse_bytes());
    const __m256i by_1024 = _mm256_set_epi64x(k_high(1024), k_low(1024), k_high(1024), k_low(1024));
    const __m256i by_256 = _mm256_set_epi64x(k_high(256), k_low(256), k_high(256), k_low(256));
    const __m128i by_128 = _mm_set_epi64x(k_high(128), k_low(128));

    // Four registers, 128 bytes per round; the start value goes into the first
    // four bytes, the top of the first register's low half.
    __m256i y0 = _mm256_xor_si256(load_pair(data, reverse),
                                  _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i y1 = load_pair(data + 32, reverse);
    __m256i y2 = load_pair(data + 64, reverse);
    __m256i y3 = load_pair(data + 96, reverse);
    data += 128;
    size -= 128;
    for (; size >= 128; data += 128, size -= 128) {
        y0 = _mm256_xor_si256(fold_pair(y0, by_1024), load_pair(data, reverse));
        y1 = _mm256_xor_si256(fold_pair(y1, by_1024), load_pair(data + 32, reverse));
        y2 = _mm256_xor_si256(fold_pair(y2, by_1024), load_pair(data + 64, reverse));
        y3 = _mm256_xor_si256(fold_pair(y3, by_1024), load_pair(data + 96, reverse));
    }
    __m256i y = _mm256_xor_si256(fold_pair(y0, by_256), y1);
    y = _mm256_xor_si256(fold_pair(y, by_256), y2);
    y = _mm256_xor_si256(fold_pair(y, by_256), y3);
    // The low half holds the earlier block.
    const __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y), by_128), _mm256_extracti128_si256(y, 1));
    return finish(x, data, size);
}

// What the CPU offers, asked only when the first CRC is computed: the
// compiler's own detection would run its CPUID queries, each a trap in a
// virtual machine, at the start of every run.
struct Features {
    bool clmul = false;    // PCLMULQDQ with SSSE3 and SSE4.1
    bool vpclmul = false;  // VPCLMULQDQ with AVX2, and 256-bit registers the system saves
};

Features cpu_features() {
    Features f;
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.clmul = (c & bit_PCLMUL) && (c & bit_SSSE3) && (c & bit_SSE4_1);
    if (!f.clmul || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return f;
    unsigned xcr0_low = 0;
    unsigned xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned SSE_AND_YMM_STATE = 0x6;
    if ((xcr0_low & SSE_AND_YMM_STATE) != SSE_AND_YMM_STATE) return f;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.vpclmul = (b & bit_AVX2) && (c & bit_VPCLMULQDQ);
    return f;
}

}  // namespace

std::vector<Path> folding_paths() {
    const Features f = cpu_features();
    std::vector<Path> paths;
    if (f.clmul) paths.push_back({"clmul", &clmul_fold});
    if (f.vpclmul) paths.push_back({"vpclmul", &vpclmul_fold});
    return paths;
}

}  // namespace vorlax::crc32_engine

#else

namespace vorlax::crc32_engine {

std::vector<Path> folding_paths() {
    return {};
}

}  // namespace vorlax::crc32_engine

#endif
