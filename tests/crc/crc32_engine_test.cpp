#include "crc/crc32_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vorlax {

namespace {

using crc32_engine::bytewise;
using crc32_engine::CRC32_TABLE_2;
using crc32_engine::Path;

constexpr std::size_t MAX_LENGTH = 4096;
constexpr std::size_t MAX_MISALIGNMENT = 15;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& rng) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    return data;
}

std::vector<std::string> names_of(const std::vector<Path>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const Path& path : paths)
        names.emplace_back(path.name);
    return names;
}

TEST(Crc32EngineTable, FollowsThePolynomialRule) {
    EXPECT_EQ(CRC32_TABLE_2[0], 0u);
    EXPECT_EQ(CRC32_TABLE_2[1], 0x04C11DB7u);
    EXPECT_EQ(CRC32_TABLE_2[128], 0x690CE0EEu);
    EXPECT_EQ(CRC32_TABLE_2[255], 0xB1F740B4u);
    static_assert(CRC32_TABLE_2[1] == 0x04C11DB7u, "table is built at compile time");
}

// Asked of the CPU independently of the engine, so that a detection fault
// cannot silently leave the folding paths out of the tests below.
TEST(Crc32Engine, OffersTheFoldingPathsWhereTheCpuHasThem) {
    std::vector<std::string> expected{"bytewise", "slice16"};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        expected.emplace_back("clmul");
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq"))
            expected.emplace_back("vpclmul");
    }
#endif
    const auto paths = crc32_engine::available_paths();
    EXPECT_EQ(names_of(paths), expected);
    EXPECT_EQ(crc32_engine::fastest(), paths.back().step);
}

// Every length from 0 to 4096, each at a start 0 to 15 bytes past an aligned
// address and from a register that changes from length to length, so that
// every tail length, every lane count and every misalignment meet.
TEST(Crc32Engine, EveryPathEqualsTheReferenceAtEveryLengthAndStart) {
    std::mt19937 rng(2024);
    const auto buffer = random_bytes(MAX_LENGTH + MAX_MISALIGNMENT, rng);
    for (const Path& path : crc32_engine::available_paths()) {
        for (std::size_t length = 0; length <= MAX_LENGTH; ++length) {
            const std::size_t start = length % (MAX_MISALIGNMENT + 1);
            const std::uint32_t initial = length == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
            const std::uint8_t* data = buffer.data() + start;
            ASSERT_EQ(path.step(data, length, initial), bytewise(data, length, initial))
                << path.name << ", length " << length << ", start " << start;
        }
    }
}

// One stream cut into random pieces, from empty to a few hundred bytes with an
// occasional long one, chained piece by piece: the result is the stream's CRC.
TEST(Crc32Engine, RandomPiecesChainToTheWholeStreamCrc) {
    std::mt19937 rng(99);
    for (const Path& path : crc32_engine::available_paths()) {
        for (int round = 0; round < 20; ++round) {
            const auto stream =
                random_bytes(std::uniform_int_distribution<std::size_t>(0, 3 * MAX_LENGTH)(rng), rng);
            std::uint32_t crc = 0xFFFFFFFFu;
            std::size_t offset = 0;
            while (offset < stream.size()) {
                std::size_t piece = rng() % 8 == 0 ? rng() % 3000 : rng() % 200;
                piece = std::min(piece, stream.size() - offset);
                crc = path.step(stream.data() + offset, piece, crc);
                offset += piece;
            }
            ASSERT_EQ(crc, bytewise(stream.data(), stream.size(), 0xFFFFFFFFu))
                << path.name << ", stream of " << stream.size() << " bytes";
        }
    }
}

// The check value through every path, so a path that agrees with a faulty
// reference cannot pass.
TEST(Crc32Engine, EveryPathGivesTheCheckValue) {
    const std::string digits = "123456789";
    std::string long_input;
    for (int i = 0; i < 100; ++i)
        long_input += digits;
    for (const Path& path : crc32_engine::available_paths()) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(digits.data());
        EXPECT_EQ(path.step(data, digits.size(), 0xFFFFFFFFu), 0x0376E6E7u) << path.name;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(long_input.data());
    const std::uint32_t expected = bytewise(data, long_input.size(), 0xFFFFFFFFu);
    for (const Path& path : crc32_engine::available_paths()) {
        EXPECT_EQ(path.step(data, long_input.size(), 0xFFFFFFFFu), expected) << path.name;
    }
}

}  // namespace
}  // namespace vorlax
