#include "keys/key_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vorlax {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// RFC 6979 A.2.5: the P-256 public key Ux||Uy and the signature r||s over "sample".
const Bytes UX_UY = from_hex(
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes R = from_hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
const Bytes S = from_hex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");

TEST(KeyCodec, RawPublicKeyRebuildsOnlyForAPointOnTheCurve) {
    const Pkey key = public_key_from_raw(UX_UY);
    ASSERT_TRUE(key);
    EXPECT_EQ(raw_public_key(key.get()), UX_UY);

    // Y's last byte changed; built whole, as GCC 12 at -O3 warns falsely
    // (-Wstringop-overflow) on a byte changed in a copy of the constant.
    Bytes off_curve(UX_UY.begin(), UX_UY.end() - 1);
    off_curve.push_back(UX_UY.back() ^ 0x01);
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"Y changed", off_curve},
        {"all zero", Bytes(64, 0x00)},
        {"63 bytes", Bytes(UX_UY.begin(), UX_UY.end() - 1)},
        {"65 bytes", cat({UX_UY, {0x00}})},
    };
    for (const auto& [what, raw] : refused)
        EXPECT_FALSE(public_key_from_raw(raw)) << what;
}

TEST(KeyCodec, SignatureFormsConvertBothWays) {
    // SEQUENCE { INTEGER r, INTEGER s }; both top bits set, so each gets a zero byte.
    const Bytes der = cat({{0x30, 0x46, 0x02, 0x21, 0x00}, R, {0x02, 0x21, 0x00}, S});
    EXPECT_EQ(raw_to_der(cat({R, S})), der);
    EXPECT_EQ(der_to_raw(der), cat({R, S}));
    // Small values keep their place in the fixed 32-byte halves: r = 1, s = 2.
    Bytes small(64, 0x00);
    small[31] = 1;
    small[63] = 2;
    EXPECT_EQ(der_to_raw(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), small);
    EXPECT_EQ(raw_to_der(small), (Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_TRUE(raw_to_der(Bytes(63, 0x01)).empty());
}

TEST(KeyCodec, DerSignatureThatIsNotP256Fails) {
    // r has 33 significant bytes: valid DER, but no P-256 value.
    const Bytes wide = cat({{0x30, 0x46, 0x02, 0x21, 0x01}, R, {0x02, 0x21, 0x00}, S});
    try {
        der_to_raw(wide);
        ADD_FAILURE() << "converted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Key or signature value does not fit 32 bytes");
    }
    try {
        der_to_raw(Bytes{0x30, 0x06, 0x02, 0x01});
        ADD_FAILURE() << "converted";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot read the signature (")) << e.what();
    }
}

}  // namespace
}  // namespace vorlax
