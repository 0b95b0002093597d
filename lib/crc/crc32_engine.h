#pragma once

// The CRC-32/MPEG-2 table and the individual steps behind `CRC32_2`, for the
// tests that hold each of them to the byte-wise reference and for the
// benchmarks. Code that wants a CRC uses `CRC32_2`; nothing else needs this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlax::crc32_engine {

namespace detail {
constexpr std::array<std::uint32_t, 256> make_crc32_table_2() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}
}  // namespace detail

// Lookup table of CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first).
inline constexpr std::array<std::uint32_t, 256> CRC32_TABLE_2 = detail::make_crc32_table_2();

// Runs `size` bytes through the register starting from `crc` and returns it.
using Step = std::uint32_t (*)(const std::uint8_t* data, std::size_t size, std::uint32_t crc);

// The definition: one `CRC32_TABLE_2` lookup per byte.
std::uint32_t bytewise(const std::uint8_t* data, std::size_t size, std::uint32_t crc);

// Portable: sixteen bytes per round through sixteen derived tables.
std::uint32_t slice16(const std::uint8_t* data, std::size_t size, std::uint32_t crc);

struct Path {
    const char* name;
    Step step;
};

// The carry-less multiply folding steps this CPU runs, slower first: on x86-64
// PCLMULQDQ ("clmul") and its 256-bit form VPCLMULQDQ with AVX2 ("vpclmul").
// Empty where this build or this CPU has none.
std::vector<Path> folding_paths();

// Every step this CPU runs, the reference first and the fastest last.
std::vector<Path> available_paths();

// The step `CRC32_2` uses: the fastest one this CPU can run, picked once.
Step fastest();

}  // namespace vorlax::crc32_engine
