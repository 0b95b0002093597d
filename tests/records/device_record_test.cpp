#include "records/device_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crc/crc32_2.h"
#include "keys/key_codec.h"
#include "records/bootsetting.h"
#include "records/record_writer.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::TempDir;
using test::write_bytes;
using test::write_text;
using Bytes = std::vector<std::uint8_t>;

// Where the boot settings record keeps its public key: its last 64 bytes.
constexpr std::size_t KEY_AT = 128;

const std::string TEST_KEY = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem";

class DeviceRecord : public ::testing::Test {
protected:
    void SetUp() override {
        raw_key = read_public_key(TEST_KEY);
        write_bytes(dir / "key.bin", raw_key);
        write_text(dir / "abc.bin", "abc");
    }

    // A record as `bootsetting generate` writes it, with the test key or none.
    std::string record(const std::string& name, bool keyed, const std::function<void(Bytes&)>& change = {}) {
        BootsettingTexts t;
        t.bank1.image.start_address = "0x00010000";
        t.bank1.image.version = "0x00000100";
        t.bank1.image.bin = dir / "abc.bin";
        if (keyed) t.public_key_file = dir / "key.bin";
        Bytes bytes = Bootsettings().generate(t);
        if (change) change(bytes);
        write_bytes(dir / name, bytes);
        return dir / name;
    }

    static void reseal(Bytes& record) {
        put_le32(record.data(), CRC32_2().from_array(std::span(record).subspan(4)));
    }

    TempDir dir;
    Bytes raw_key;
};

// The key a record holds is the key it gives, whatever else is in it; a key
// file of the record's size is still read as the key file it is.
TEST_F(DeviceRecord, TheKeyIsTheRecordsPublicKeyField) {
    EXPECT_EQ(read_verifying_key(record("keyed.bin", true)), raw_key);
    // A PEM public key padded to 192 bytes is PEM text, not a damaged record.
    const test::RunResult pem = test::run_program("openssl", {"pkey", "-in", TEST_KEY, "-pubout"});
    ASSERT_EQ(pem.status, 0) << pem.err;
    ASSERT_LT(pem.out.size(), Bootsettings::RECORD_SIZE);
    write_text(dir / "padded.pem", pem.out + std::string(Bootsettings::RECORD_SIZE - pem.out.size(), '\n'));
    EXPECT_EQ(read_verifying_key(dir / "padded.pem"), raw_key);
    // The key files of before are read as before.
    EXPECT_EQ(read_verifying_key(dir / "key.bin"), raw_key);
    EXPECT_EQ(read_verifying_key(TEST_KEY), raw_key);
}

TEST_F(DeviceRecord, ARecordThatHoldsNoUsableKeyIsRefused) {
    struct Case {
        const char* what;
        std::string file;
        std::string message;  // after the path
    };
    const Case cases[] = {
        {"erased field", record("erased.bin", false),
         ": a boot settings record whose public_key field is erased (64 bytes of 0xff): it holds no key to "
         "verify with"},
        {"bank 1 version changed, CRC not", record("bad_crc.bin", true, [](Bytes& r) { r[20] ^= 0x01; }),
         ": a 192-byte boot settings record whose CRC is wrong (stored 0x"},
        {"key field off the curve, CRC resealed",
         record("off_curve.bin", true,
                [](Bytes& r) {
                    std::fill(r.begin() + KEY_AT, r.end(), 0x01);
                    reseal(r);
                }),
         ": a boot settings record whose public_key field is not a point on P-256"},
    };
    for (const Case& c : cases) {
        try {
            read_verifying_key(c.file);
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.file + c.message)) << c.what << ": " << e.what();
        }
    }
}

TEST_F(DeviceRecord, ADeviceRecordIsWhole192BytesWithItsCrc) {
    const BootRecordView view = read_device_record(record("keyed.bin", true));
    EXPECT_EQ(view.slots[0].image.start_address, 0x00010000u);
    EXPECT_EQ(view.slots[0].image.version, 0x00000100u);

    write_bytes(dir / "ota.bin", Bytes(116, 0xFF));
    const std::string bad = record("bad.bin", true, [](Bytes& r) { r[8] ^= 0x01; });
    const std::pair<std::string, std::string> cases[] = {
        {dir / "ota.bin", " is 116 bytes long; a boot settings record is 192 bytes"},
        {bad, ": a 192-byte boot settings record whose CRC is wrong (stored 0x"},
        {dir / "nothing.bin", ": No such file or directory"},
    };
    for (const auto& [file, message] : cases) {
        try {
            read_device_record(file);
            ADD_FAILURE() << file;
        } catch (const Error& e) {
            EXPECT_TRUE(test::posix_system_texts(e.what()).starts_with(file + message)) << e.what();
        }
    }
}

}  // namespace
}  // namespace vorlax
