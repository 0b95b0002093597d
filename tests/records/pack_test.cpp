/*
 * Turns texts for three image slots (app1, app2, image_update) into a 116-byte settings record, a
 * configuration text and a list of measured images, and compares them with known values. Tests
 * start from app1_only(), alter a few texts, then call ota or otaWithSigning on a PACK;
 * measure_with, set before that call, hands the CRC work to a callback. Record words are checked
 * by byte offset: the record's own CRC at 0, four words for each slot from 4, 20 and 36, then the
 * signature from 52. Refusals arrive as Error, while warnings go to a stream that the test reads
 * back.
 */
#include "records/pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "base/error.h"
#include "console/console.h"
#include "crc/crc32_2.h"
#include "keys/sec_warning.h"
#include "package/ota_package.h"
#include "records/record_writer.h"
#include "support/test_support.h"
#include "support/worked_example.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

// Hands the path back so that the file can be made inside the expression that uses it, as an
// assignment to a slot or as the argument of fs::resize_file.
std::string write_empty(const std::string& path) {
    write_bytes(path, {});
    return path;
}

using test::WORKED_EXAMPLE_CONFIG;
using test::WORKED_EXAMPLE_RECORD;

class Pack : public test::WorkedExampleFolder {};

TEST_F(Pack, WorkedExampleUnsigned) {
    const auto [record, config, images] = PACK().ota(app1_only());
    EXPECT_EQ(record, WORKED_EXAMPLE_RECORD);
    EXPECT_EQ(config, WORKED_EXAMPLE_CONFIG);
}

TEST_F(Pack, PartialDescriptorsPaddingAndEmptyImage) {
    write_bytes(dir / "empty.bin", {});
    auto t = app1_only();
    // An upper-case 0X prefix must be read like 0x: the text gives the word 3 at offset 16.
    t.app1.version = "0X3";
    t.app2.bin = dir / "abc.bin";     // alone: size and CRC set, address and version erased
    t.app2.version = "";              // empty counts as absent
    t.image_update.version = "0xAA";  // a version without an image
    t.image_update.bin = dir / "empty.bin";
    const auto [record, config, images] = PACK().ota(t);
    EXPECT_EQ(word(record, 16), 3u);           // app1_version
    EXPECT_EQ(word(record, 20), 0xFFFFFFFFu);  // app2_start_address
    EXPECT_EQ(word(record, 24), 3u);           // app2_size
    // The CRC of the three bytes of abc.bin, the same value that application 1 gets from that file
    // in the other tests.
    EXPECT_EQ(word(record, 28), 0x9B73448Cu);  // app2_crc
    EXPECT_EQ(word(record, 32), 0xFFFFFFFFu);  // app2_version (empty text)
    EXPECT_EQ(word(record, 36), 0xFFFFFFFFu);  // image_update_start_address
    EXPECT_EQ(word(record, 40), 0u);           // image_update_size: empty image
    // The CRC of no bytes equals the erased word, so this word cannot tell an empty image from an
    // absent one. The size word can: 0 here, against 0xFFFFFFFF for a slot without an image.
    EXPECT_EQ(word(record, 44), 0xFFFFFFFFu);  // image_update_crc of nothing
    EXPECT_EQ(word(record, 48), 0xAAu);        // image_update_version
    // The CRC covers all that follows it: 48 bytes of descriptors and the 64 bytes kept for a
    // signature, 112 in all. The signature's place counts even when nothing is signed.
    EXPECT_EQ(word(record, 0), CRC32_2().from_array(record.data() + 4, 112));
    // The text orders each slot as address, version, size, unlike the record's address, size, CRC,
    // version, and it carries no image CRC. Numbers come out as eight lower-case digits, so "0xAA"
    // reads back as 0x000000aa.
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

// The images come one per slot that carries one, paired with their slot and
// with what the record holds of them, whichever slots are left out.
TEST_F(Pack, ImagesComeOnePerSlotThatCarriesOne) {
    auto t = app1_only();
    t.app2.version = "0x2";  // a slot without an image
    t.image_update.bin = write_empty(dir / "empty.bin");
    // Application 2 has a version but no image, so it is skipped and image_update follows app1
    // directly. A position in the list is therefore no slot number; the slot name has to be used.
    const std::vector<std::pair<std::string_view, std::string>> paths = {{"app1", dir / "abc.bin"},
                                                                         {"image_update", dir / "empty.bin"}};
    std::vector<std::pair<std::string_view, std::string>> listed;
    for (const SlotImagePath& p : PACK::image_paths(t))
        listed.emplace_back(p.slot, p.path);
    EXPECT_EQ(listed, paths);

    const auto [record, config, images] = PACK().ota(t);
    // Fatal on a mismatch, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].slot, "app1");
    EXPECT_EQ(images[0].file.path(), dir / "abc.bin");
    EXPECT_EQ(images[0].size, 3u);
    EXPECT_EQ(images[0].crc, 0x9B73448Cu);
    EXPECT_EQ(images[1].slot, "image_update");
    EXPECT_EQ(images[1].file.path(), dir / "empty.bin");
    // An image of zero bytes still counts as an image: it stays in the list, with size 0.
    EXPECT_EQ(images[1].size, 0u);
    EXPECT_EQ(images[1].crc, 0xFFFFFFFFu);  // the CRC of nothing

    // Application 1 is always read, so it is listed even without a path.
    const std::vector<SlotImagePath> unset = PACK::image_paths({});
    ASSERT_EQ(unset.size(), 1u);
    EXPECT_EQ(unset[0].slot, "app1");
    EXPECT_EQ(unset[0].path, "");
}

// Measured later, every slot is read first and its image opened and sized;
// the CRCs the caller measures are the record's, unsigned or signed, and the
// record is the one measuring in place gives.
TEST_F(Pack, ImagesMeasuredByTheCallerOnceEverySlotIsRead) {
    auto t = app1_only();
    t.app2.bin = write_empty(dir / "empty.bin");
    t.image_update.bin = dir / "abc.bin";
    // A constant signature, so that the two signed records compared below can differ only through
    // the way their images were measured.
    const auto sign = [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(64, 0x22); };
    for (const bool with_signing : {false, true}) {
        SCOPED_TRACE(with_signing ? "signed" : "unsigned");
        int calls = 0;
        // The callback receives all images in one call and returns one CRC for each, in the order
        // of the list. The sizes are already known at that point; the CRCs are what it has to
        // supply.
        const auto measure = [&calls](const std::vector<PackedImage>& images) {
            ++calls;
            std::vector<std::pair<std::string_view, std::uint64_t>> seen;
            std::vector<std::uint32_t> crcs;
            for (const PackedImage& image : images) {
                seen.emplace_back(image.slot, image.size);
                crcs.push_back(image.file.measure().crc);
            }
            // Slot order with the sizes of abc.bin, the empty file and abc.bin again; the empty
            // application 2 keeps its place in the list.
            EXPECT_EQ(seen, (std::vector<std::pair<std::string_view, std::uint64_t>>{
                                {"app1", 3}, {"app2", 0}, {"image_update", 3}}));
            return crcs;
        };
        const PackResult later = with_signing ? PACK().measure_with(measure).otaWithSigning(sign, t)
                                              : PACK().measure_with(measure).ota(t);
        const PackResult at_once = with_signing ? PACK().otaWithSigning(sign, t) : PACK().ota(t);
        // One call for three images, so the callback is not run slot by slot. The at_once packs
        // have no callback set and leave the counter alone.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(later.record, at_once.record);
        EXPECT_EQ(later.config, at_once.config);
        ASSERT_EQ(later.images.size(), 3u);
        EXPECT_EQ(later.images[0].crc, 0x9B73448Cu);
        EXPECT_EQ(later.images[1].crc, 0xFFFFFFFFu);
        EXPECT_EQ(word(later.record, 12), 0x9B73448Cu);  // app1_crc
    }
    // Whatever the caller measures is what the record holds.
    const PackResult told = PACK()
                                .measure_with([](const std::vector<PackedImage>& images) {
                                    // A value that is not the CRC of abc.bin: finding it in the
                                    // record shows that the callback's answer is taken as it is,
                                    // not measured again or compared with the file.
                                    return std::vector<std::uint32_t>(images.size(), 0x12345678u);
                                })
                                .ota(app1_only());
    EXPECT_EQ(word(told.record, 12), 0x12345678u);
    EXPECT_EQ(told.images[0].crc, 0x12345678u);
}

// The erased word given as the start address of an image is packed as given
// and warned of, signed or not; in a slot without an image, and for any
// other value, nothing is said.
TEST_F(Pack, ErasedStartAddressOfAnImageIsWarnedOf) {
    // Builds the whole expected line. The slot's text is quoted in the case it was given, while
    // the explanation after it keeps its own lower-case 0xffffffff.
    const auto erased_warning = [](const std::string& slot, const std::string& text) {
        return "warning: --" + slot + "_start_address '" + text +
               "': 0xffffffff is the erased value of a record's word, not an address, so the image has no "
               "start address; give the address the image is linked at\n";
    };
    // One change to the application 1 texts and the complete output it must cause; an empty
    // `warned` means silence. The changes are plain function pointers, which cannot capture, so
    // the image path comes in as an argument.
    struct Case {
        const char* what;
        void (*change)(PackTexts&, const std::string& image);
        std::string warned;
    };
    const Case cases[] = {
        {"application 1 at the erased word",
         [](PackTexts& t, const std::string&) { t.app1.start_address = "0xFFFFFFFF"; },
         erased_warning("app1", "0xFFFFFFFF")},
        {"the image update slot at it, in lower case",
         [](PackTexts& t, const std::string& image) {
             t.image_update.start_address = "0xffffffff";
             t.image_update.bin = image;
         },
         erased_warning("image_update", "0xffffffff")},
        {"application 2 at it without an image",
         [](PackTexts& t, const std::string&) { t.app2.start_address = "0xFFFFFFFF"; }, ""},
        {"application 2's image without an address, erased as ever",
         [](PackTexts& t, const std::string& image) { t.app2.bin = image; }, ""},
        {"one below it", [](PackTexts& t, const std::string&) { t.app1.start_address = "0xFFFFFFFE"; }, ""},
    };
    const auto sign = [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(64, 0x11); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackTexts t = app1_only();
        c.change(t, dir / "abc.bin");
        std::ostringstream said;
        Warnings warnings(said);
        // The overload that takes Warnings must only add the message: its record has to equal the
        // one packed without it.
        EXPECT_EQ(PACK().ota(t, warnings).record, PACK().ota(t).record);
        EXPECT_EQ(said.str(), c.warned);
        // A stream of its own for the signed run, so that a warning missing or repeated in one of
        // the two calls cannot be hidden by the other.
        std::ostringstream said_signed;
        Warnings signed_warnings(said_signed);
        EXPECT_EQ(PACK().otaWithSigning(sign, t, signed_warnings).record,
                  PACK().otaWithSigning(sign, t).record);
        EXPECT_EQ(said_signed.str(), c.warned);
    }
}

TEST_F(Pack, SignedRecordCarriesTheSignatureUnderItsCrc) {
    std::vector<std::uint8_t> message;
    // The bytes 0 to 63 are all different, so a signature that is shifted, reversed or cut in the
    // record would show.
    std::vector<std::uint8_t> signature(64);
    for (std::size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<std::uint8_t>(i);
    const auto [record, config, images] = PACK().otaWithSigning(
        [&](std::span<const std::uint8_t> m) {
            // Copied because a span does not own its bytes; the comparison happens after the
            // signer has returned.
            message.assign(m.begin(), m.end());
            return signature;
        },
        app1_only());

    // The signed message is the 48 descriptor bytes, words in little-endian order: address
    // 0x00001000 is 00 10 00 00. The record's CRC is not part of it and cannot be, since that CRC
    // covers the signature.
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
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 52), expected_message);
    // The signature fills the rest of the record: 4 bytes of CRC, 48 of descriptors and 64 of
    // signature make 116.
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 52, record.end()), signature);
    EXPECT_EQ(word(record, 0), CRC32_2().from_array(record.data() + 4, 112));
    EXPECT_NE(word(record, 0), 0xFC0C1609u);  // the unsigned record's CRC
    // Signing leaves no trace in the configuration text, which is the same as for the unsigned
    // record.
    EXPECT_EQ(config, WORKED_EXAMPLE_CONFIG);
}

TEST_F(Pack, SignatureOfAnotherLengthIsRefused) {
    // No signature at all, one byte short, one byte long, and 72 bytes, the longest a P-256
    // signature can be in DER: the record takes the raw 64-byte form.
    for (std::size_t size : {0u, 63u, 65u, 72u}) {
        try {
            PACK().otaWithSigning(
                [&](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(size, 1); },
                app1_only());
            // Reached only if the pack went through; without it a signature wrongly accepted would
            // pass the test in silence.
            ADD_FAILURE() << size;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "The signature is " + std::to_string(size) +
                          " bytes long; the OTA settings record holds one 64-byte ECDSA P-256 signature");
        }
    }
}

TEST_F(Pack, Failures) {
    // `message_part` is a fragment, since the full message may name a file in a temporary folder
    // whose path changes from run to run.
    struct Case {
        const char* what;
        void (*change)(PackTexts&, const TempDir&);
        const char* message_part;
    };
    // The first two cases hold two faults each, a bad text and a missing file. The message that
    // comes out proves which is met first: the texts are read before the image is touched.
    const Case cases[] = {
        {"unreadable address, missing image: the address is met first",
         [](PackTexts& t, const TempDir& d) {
             t.app1.start_address = "0xg1";
             t.app1.bin = d / "missing.bin";
         },
         "'0xg1'"},
        {"version read before the image is measured",
         [](PackTexts& t, const TempDir& d) {
             t.app1.version = "0x";
             t.app1.bin = d / "missing.bin";
         },
         "'0x'"},
        {"missing image", [](PackTexts& t, const TempDir& d) { t.app1.bin = d / "missing.bin"; },
         "No such file or directory"},
        {"image is a folder", [](PackTexts& t, const TempDir& d) { t.image_update.bin = d.path(); },
         "Is a directory"},
        {"value above 32 bits", [](PackTexts& t, const TempDir&) { t.app2.version = "0x100000000"; },
         "app2_version"},
        {"image as long as the erased size word (sparse, refused before it is read)",
         [](PackTexts& t, const TempDir& d) { t.app2.bin = d / "erased-size.bin"; },
         "erased-size.bin is 4294967295 bytes long: an image must be shorter than 4294967295 bytes, "
         "since its size word is 32 bits and 0xFFFFFFFF is the erased value that marks no image"},
        {"image of 4 GiB (sparse)", [](PackTexts& t, const TempDir& d) { t.image_update.bin = d / "4g.bin"; },
         "4g.bin is 4294967296 bytes long: an image must be shorter"},
    };
    // The two sizes sit at the limit: 4294967295 would be taken for the erased size word, and
    // 4294967296 does not fit in 32 bits, where it would wrap to 0 and look like an empty image.
    fs::resize_file(write_empty(dir / "erased-size.bin"), 0xFFFFFFFFu);
    fs::resize_file(write_empty(dir / "4g.bin"), 0x100000000u);
    // Measuring later changes none of it.
    const auto measure = [](const std::vector<PackedImage>& images) {
        // Answers without touching a file, so an Error in these runs cannot come from the
        // callback.
        return std::vector<std::uint32_t>(images.size(), 0);
    };
    for (const auto& c : cases) {
        auto t = app1_only();
        c.change(t, dir);
        for (const bool later : {false, true}) {
            for (bool with_signing : {false, true}) {
                // Stays false unless the signer is called. A signer may stand for a key that is
                // costly to reach or asks for a PIN, so each of these faults must be found before
                // it runs.
                bool signed_anything = false;
                PACK pack;
                // The result is ignored here: measure_with changes the object itself, so the calls
                // below already use the callback.
                if (later) pack.measure_with(measure);
                try {
                    if (with_signing) {
                        pack.otaWithSigning(
                            [&](std::span<const std::uint8_t>) {
                                signed_anything = true;
                                return std::vector<std::uint8_t>(64, 0);
                            },
                            t);
                    } else {
                        pack.ota(t);
                    }
                    ADD_FAILURE() << c.what;
                } catch (const Error& e) {
                    // The system's own error wording passes through posix_system_texts first,
                    // because the table states it as POSIX does, such as "Is a directory".
                    EXPECT_NE(test::posix_system_texts(e.what()).find(c.message_part), std::string::npos)
                        << c.what << ": " << e.what();
                }
                EXPECT_FALSE(signed_anything) << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace vorlax
