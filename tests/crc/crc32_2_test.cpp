#include "crc/crc32_2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

#include "base/error.h"
#include "crc/crc32_engine.h"
#include "os/file_io.h"
#include "support/test_support.h"

namespace vorlax {

class CRC32_2Patial : public ::testing::Test {
protected:
    static std::uint32_t patial(const std::vector<std::uint8_t>& data, std::size_t from,
                                std::uint32_t previous) {
        return CRC32_2().patial(data.data() + from, data.size() - from, previous);
    }
    static std::uint32_t patial(const std::uint8_t* data, std::size_t size, std::uint32_t previous) {
        return CRC32_2().patial(data, size, previous);
    }
};

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(CRC32_2Table, CheckValues) {
    struct Case {
        std::string_view input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0x0376E6E7u},  // the standard CRC-32/MPEG-2 check value
        {"abc", 0x9B73448Cu},
        {"", 0xFFFFFFFFu},  // nothing fed: the initial value, no final xor
    };
    for (const auto& c : cases) {
        const auto data = bytes_of(c.input);
        EXPECT_EQ(CRC32_2().from_array(data.data(), data.size()), c.crc) << c.input;
    }
}

TEST_F(CRC32_2Patial, PatialChainsTwoHalves) {
    std::vector<std::uint8_t> data(1000);
    std::mt19937 rng(7);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const std::uint32_t first = CRC32_2().from_array(data.data(), 400);
    EXPECT_EQ(patial(data, 400, first), CRC32_2().from_array(data));
}

// The class's own step, at unaligned starts and in random pieces, against the
// byte-wise definition; the engine's test covers each step on its own.
TEST_F(CRC32_2Patial, RandomPiecesChainedThroughPatialGiveTheStreamCrc) {
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::uint8_t> stream(rng() % 20000);
        for (auto& b : stream)
            b = static_cast<std::uint8_t>(rng());
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t offset = 0; offset < stream.size();) {
            const std::size_t piece = std::min<std::size_t>(rng() % 1500, stream.size() - offset);
            crc = patial(stream.data() + offset, piece, crc);
            offset += piece;
        }
        ASSERT_EQ(crc, crc32_engine::bytewise(stream.data(), stream.size(), 0xFFFFFFFFu)) << stream.size();
    }
}

TEST(CRC32_2Table, FromBinMatchesFromArrayAcrossPieceBoundaries) {
    test::TempDir dir;
    std::mt19937 rng(11);
    // Empty, one piece plus one byte of the historic 1 KiB reading, sizes
    // around the engine's own read size, and large enough for the reading to
    // run on a thread of its own beside the CRC, the ring of pieces wrapping.
    for (std::size_t size : {0u, 1025u, 131071u, 131072u, 131073u, 600000u, 2097152u, 5254321u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        test::write_bytes(dir / "image.bin", data);
        EXPECT_EQ(CRC32_2().from_bin(dir / "image.bin"), CRC32_2().from_array(data)) << size;
    }
}

// A file shorter than its size said fails, read on the caller's thread or beside it.
TEST(CRC32_2Table, FromOpenFileFailsOnAFileShorterThanItsSize) {
    test::TempDir dir;
    for (const std::size_t size : {100u, 3000000u}) {
        test::write_bytes(dir / "image.bin", std::vector<std::uint8_t>(size, 0x5A));
        const OpenedFile file = open_regular_file(dir / "image.bin");
        try {
            CRC32_2().from_open_file(file.fd.get(), size + 1, "image.bin");
            ADD_FAILURE() << size;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "image.bin: file became shorter while it was being read") << size;
        }
    }
}

TEST(CRC32_2Table, FromBinRefusesWhatIsNotAFile) {
    test::TempDir dir;
    EXPECT_THROW(CRC32_2().from_bin(dir / "missing.bin"), Error);
    EXPECT_THROW(CRC32_2().from_bin(dir.path()), Error);
}

}  // namespace
}  // namespace vorlax
