#include "crc/crc32_engine.h"

#include <array>

namespace vorlax::crc32_engine {

namespace {

using SliceTables = std::array<std::array<std::uint32_t, 256>, 16>;

// Table k gives the register contribution of a byte followed by k zero bytes,
// so the sixteen bytes of a round are looked up independently and xored.
constexpr SliceTables make_slice_tables() {
    SliceTables tables{};
    tables[0] = CRC32_TABLE_2;
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t previous = tables[k - 1][b];
            tables[k][b] = (previous << 8) ^ CRC32_TABLE_2[previous >> 24];
        }
    }
    return tables;
}

constexpr SliceTables SLICE_TABLES = make_slice_tables();
static_assert(SLICE_TABLES[0][1] == 0x04C11DB7u);

std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

std::uint32_t bytewise(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc = (crc << 8) ^ CRC32_TABLE_2[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

std::uint32_t slice16(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    const auto& t = SLICE_TABLES;
    for (; size >= 16; data += 16, size -= 16) {
        // The register overlaps the first four bytes of the round; those
        // bytes are followed by 15 down to 12 more, hence tables 15 to 12.
        const std::uint32_t w = crc ^ load_be32(data);
        crc = t[15][w >> 24] ^ t[14][(w >> 16) & 0xFF] ^ t[13][(w >> 8) & 0xFF] ^ t[12][w & 0xFF] ^
              t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^ t[7][data[8]] ^
              t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^ t[2][data[13]] ^
              t[1][data[14]] ^ t[0][data[15]];
    }
    return bytewise(data, size, crc);
}

std::vector<Path> available_paths() {
    std::vector<Path> paths{{"bytewise", &bytewise}, {"slice16", &slice16}};
    const std::vector<Path> folding = folding_paths();
    paths.insert(paths.end(), folding.begin(), folding.end());
    return paths;
}

Step fastest() {
    static const Step chosen = available_paths().back().step;
    return chosen;
}

}  // namespace vorlax::crc32_engine
