/*
 * Checks PACK in process: ota() turns option texts and image files into the 116-byte settings
 * record and its readable text, and otaWithSigning() also asks a callback for the signature. The
 * offsets used here are the layout under test: a CRC word at 0 over bytes 4 to 115, three 16-byte
 * descriptors at 4, 20 and 36, and the signature at 52. Each descriptor holds address, size, CRC
 * and version as little-endian words. Unusable texts or images must raise an Error before the
 * callback runs.
 */
#include "pack.h"

#include <gtest/gtest.h>

#include "crc32_2.h"
#include "error.h"
#include "record_writer.h"
#include "test_support.h"

namespace vorlax {
namespace {

using test::TempDir;
using test::write_bytes;
using test::write_text;

class PackTest : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir / "abc.bin", "abc"); }

    // Sets application 1 alone; the fields left unset come out as erased words. Each call returns
    // a new object that a test may change.
    PackTexts app1_only() {
        PackTexts t;
        t.app1_start_address = "0x00001000";
        t.app1_version = "0x00000100";
        t.app1_bin = dir / "abc.bin";
        return t;
    }

    static std::vector<std::uint8_t> erased_from(std::vector<std::uint8_t> head) {
        // head is a copy, so the caller's bytes stay as they are; a 20-byte head gains 96 bytes of
        // 0xFF.
        head.resize(PACK::RECORD_SIZE, 0xFF);
        return head;
    }

    static std::uint32_t word(const std::vector<std::uint8_t>& record, std::size_t at) {
        // at counts bytes, not words, and is not checked: it must leave four bytes, so 112 is the
        // last valid offset of a record.
        return get_le32(record.data() + at);
    }

    TempDir dir;
};

constexpr const char* WORKED_EXAMPLE_CONFIG =
    "APP1_START_ADDRESS : 0x00001000\n"
    "APP1_VERSION : 0x00000100\n"
    "APP1_SIZE : 0x00000003\n"
    "APP2_START_ADDRESS : 0xffffffff\n"
    "APP2_VERSION : 0xffffffff\n"
    "APP2_SIZE : 0xffffffff\n"
    "IMAGE_UPDATE_START_ADDRESS : 0xffffffff\n"
    "IMAGE_UPDATE_VERSION : 0xffffffff\n"
    "IMAGE_UPDATE_SIZE : 0xffffffff\n";

TEST_F(PackTest, WorkedExampleUnsigned) {
    const auto [record, config] = PACK().ota(app1_only());
    EXPECT_EQ(record, erased_from({
                          0x09, 0x16, 0x0c, 0xfc,  // crc 0xFC0C1609 over bytes 4..115
                          0x00, 0x10, 0x00, 0x00,  // app1_start_address 0x1000
                          0x03, 0x00, 0x00, 0x00,  // app1_size 3
                          0x8c, 0x44, 0x73, 0x9b,  // app1_crc 0x9B73448C
                          0x00, 0x01, 0x00, 0x00,  // app1_version 0x100
                      }));                         // app2, image update, signature: erased
    EXPECT_EQ(config, WORKED_EXAMPLE_CONFIG);
}

TEST_F(PackTest, PartialDescriptorsPaddingAndEmptyImage) {
    write_bytes(dir / "empty.bin", {});
    auto t = app1_only();
    // An upper-case prefix and a single digit are accepted; the text below shows the value padded
    // to 0x00000003.
    t.app1_version = "0X3";
    t.app2_bin = dir / "abc.bin";     // alone: size and CRC set, address and version erased
    t.app2_version = "";              // empty counts as absent
    t.image_update_version = "0xAA";  // a version without an image
    // An empty file is measured, so its size is 0; an absent one leaves 0xFFFFFFFF there.
    t.image_update_bin = dir / "empty.bin";
    const auto [record, config] = PACK().ota(t);
    EXPECT_EQ(word(record, 16), 3u);            // app1_version
    EXPECT_EQ(word(record, 20), 0xFFFFFFFFu);   // app2_start_address
    EXPECT_EQ(word(record, 24), 3u);            // app2_size
    EXPECT_EQ(word(record, 28), 0x9B73448Cu);   // app2_crc
    EXPECT_EQ(word(record, 32), 0xFFFFFFFFu);   // app2_version (empty text)
    EXPECT_EQ(word(record, 36), 0xFFFFFFFFu);   // image_update_start_address
    EXPECT_EQ(word(record, 40), 0u);            // image_update_size: empty image
    EXPECT_EQ(word(record, 44), 0xFFFFFFFFu);   // image_update_crc of nothing
    EXPECT_EQ(word(record, 48), 0xAAu);         // image_update_version
    // 112 is the record's 116 bytes less the CRC word itself. Recomputing with CRC32_2 checks the
    // range that is covered; the literal bytes of the worked example check the algorithm.
    EXPECT_EQ(word(record, 0), CRC32_2().from_array(record.data() + 4, 112));
    EXPECT_EQ(config,
              "APP1_START_ADDRESS : 0x00001000\n"
              "APP1_VERSION : 0x00000003\n"
              "APP1_SIZE : 0x00000003\n"
              "APP2_START_ADDRESS : 0xffffffff\n"
              "APP2_VERSION : 0xffffffff\n"
              "APP2_SIZE : 0x00000003\n"
              "IMAGE_UPDATE_START_ADDRESS : 0xffffffff\n"
              "IMAGE_UPDATE_VERSION : 0x000000aa\n"
              "IMAGE_UPDATE_SIZE : 0x00000000\n");
}

TEST_F(PackTest, SignedRecordCarriesTheSignatureUnderItsCrc) {
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> signature(64);
    // Bytes 0 to 63 all differ, so a shifted or reordered copy would show.
    for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i);
    const auto [record, config] = PACK().otaWithSigning(
        [&](std::span<const std::uint8_t> m) {
            // A span owns no bytes, so the message is copied out before the callback returns.
            message.assign(m.begin(), m.end());
            return signature;
        },
        app1_only());

    const std::vector<std::uint8_t> expected_message = {
        0x00, 0x10, 0x00, 0x00,  // app1_start_address
        0x03, 0x00, 0x00, 0x00,  // app1_size
        0x8c, 0x44, 0x73, 0x9b,  // app1_crc
        0x00, 0x01, 0x00, 0x00,  // app1_version
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    };  // app2 and image update descriptors: erased
    EXPECT_EQ(message, expected_message);
    ASSERT_EQ(record.size(), 116u);
    // The message is record bytes 4 to 51, 48 in all, and the 64 signature bytes fill 52 to 115.
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 52), expected_message);
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 52, record.end()), signature);
    EXPECT_EQ(word(record, 0), CRC32_2().from_array(record.data() + 4, 112));
    EXPECT_NE(word(record, 0), 0xFC0C1609u);  // the unsigned record's CRC
    EXPECT_EQ(config, WORKED_EXAMPLE_CONFIG);
}

TEST_F(PackTest, SignatureOfAnotherLengthIsRefused) {
    // 63 and 65 lie on either side of the accepted length, and 0 is a callback that returned
    // nothing.
    for (std::size_t size : {0u, 63u, 65u, 72u}) {
        try {
            PACK().otaWithSigning(
                [&](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(size, 1); },
                app1_only());
            // Reached only when nothing was thrown; the catch below cannot hide it, since it
            // records a failure without throwing an Error.
            ADD_FAILURE() << size;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The signature is " + std::to_string(size) +
                          " bytes long; the OTA settings record holds one 64-byte ECDSA P-256 signature");
        }
    }
}

TEST_F(PackTest, Failures) {
    struct Case {
        const char* what;
        // A plain function pointer, so the row's lambda captures nothing and is handed the texts
        // and the folder.
        void (*change)(PackTexts&, const TempDir&);
        const char* message_part;
    };
    // The first two rows break two things at once; the text found in the message tells which one
    // was met first.
    const Case cases[] = {
        {"unreadable address, missing image: the address is met first",
         [](PackTexts& t, const TempDir& d) {
             t.app1_start_address = "0xg1";
             t.app1_bin = d / "missing.bin";
         },
         "'0xg1'"},
        {"version read before the image is measured",
         [](PackTexts& t, const TempDir& d) {
             t.app1_version = "0x";
             t.app1_bin = d / "missing.bin";
         },
         "'0x'"},
        {"missing image", [](PackTexts& t, const TempDir& d) { t.app1_bin = d / "missing.bin"; },
         "No such file or directory"},
        {"image is a folder", [](PackTexts& t, const TempDir& d) { t.image_update_bin = d.path(); },
         "Is a directory"},
        {"value above 32 bits", [](PackTexts& t, const TempDir&) { t.app2_version = "0x100000000"; },
         "app2_version"},
    };
    for (const auto& c : cases) {
        auto t = app1_only();
        c.change(t, dir);
        for (bool with_signing : {false, true}) {
            // Stays false when the failure comes before the callback: no signature is asked for on
            // a record that cannot be finished.
            bool signed_anything = false;
            try {
                if (with_signing) {
                    PACK().otaWithSigning(
                        [&](std::span<const std::uint8_t>) {
                            signed_anything = true;
                            return std::vector<std::uint8_t>(64, 0);
                        },
                        t);
                } else {
                    PACK().ota(t);
                }
                ADD_FAILURE() << c.what;
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                    << c.what << ": " << e.what();
            }
            EXPECT_FALSE(signed_anything) << c.what;
        }
    }
}

}  // namespace
}  // namespace vorlax
