#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "records/pack.h"
#include "records/record_writer.h"
#include "support/test_support.h"

namespace vorlax::test {

// The worked example: application 1 is "abc" at 0x1000, version 0x100.
inline const std::vector<std::uint8_t> WORKED_EXAMPLE_RECORD = [] {
    const std::uint8_t head[] = {
        0x09, 0x16, 0x0c, 0xfc,  // crc 0xFC0C1609 over bytes 4..115
        0x00, 0x10, 0x00, 0x00,  // app1_start_address 0x1000
        0x03, 0x00, 0x00, 0x00,  // app1_size 3
        0x8c, 0x44, 0x73, 0x9b,  // app1_crc 0x9B73448C
        0x00, 0x01, 0x00, 0x00,  // app1_version 0x100
    };
    std::vector<std::uint8_t> r(PACK::RECORD_SIZE, 0xFF);  // app2, image update, signature: erased
    std::copy(std::begin(head), std::end(head), r.begin());
    return r;
}();

inline constexpr const char* WORKED_EXAMPLE_CONFIG =
    "APP1_START_ADDRESS : 0x00001000\n"
    "APP1_VERSION : 0x00000100\n"
    "APP1_SIZE : 0x00000003\n"
    "APP2_START_ADDRESS : 0xffffffff\n"
    "APP2_VERSION : 0xffffffff\n"
    "APP2_SIZE : 0xffffffff\n"
    "IMAGE_UPDATE_START_ADDRESS : 0xffffffff\n"
    "IMAGE_UPDATE_VERSION : 0xffffffff\n"
    "IMAGE_UPDATE_SIZE : 0xffffffff\n";

// A test folder holding application 1's image of the worked example.
class WorkedExampleFolder : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir / "abc.bin", "abc"); }

    PackTexts app1_only() {
        PackTexts t;
        t.app1.start_address = "0x00001000";
        t.app1.version = "0x00000100";
        t.app1.bin = dir / "abc.bin";
        return t;
    }

    static std::uint32_t word(const std::vector<std::uint8_t>& record, std::size_t at) {
        return get_le32(record.data() + at);
    }

    TempDir dir;
};

}  // namespace vorlax::test
