#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/pkcs11_uri.h"
#include "keys/pkcs11_uri_reader.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

// The PIN p11-kit itself reads from `text`, when it reads `text` at all.
std::optional<std::string> pin_p11_kit_reads(const std::string& text) {
#ifdef _WIN32  // no p11-kit: the hidden texts alone are checked
    (void)text;
    return std::nullopt;
#else
    try {
        const Pkcs11Uri uri(text);
        const auto pin = uri.pin();
        return pin ? std::optional<std::string>(std::string(pin->begin(), pin->end())) : std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
#endif
}

TEST(Pkcs11Uri, ShownUriHidesEveryPinValueAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        // In the query, where a value runs to the next '&'.
        {"pkcs11:token=a;object=k?module-path=/m&pin-value=S3cr3t&module-name=x",
         "pkcs11:token=a;object=k?module-path=/m&pin-value=***&module-name=x"},
        {"pkcs11:token=a?pin-value=S3;c?r#3t", "pkcs11:token=a?pin-value=***"},
        // In the path, where a value runs to the next ';' or '?'.
        {"pkcs11:token=a;pin-value=S3&cr3t;object=k?module-name=x",
         "pkcs11:token=a;pin-value=***;object=k?module-name=x"},
        {"pkcs11:pin-value=S3cr3t?pin-value=0th3r", "pkcs11:pin-value=***?pin-value=***"},
        // Percent-encoding elsewhere stays as written; the value's own is hidden with it.
        {"pkcs11:token=my%20token?pin-value=%53%33cr%33t", "pkcs11:token=my%20token?pin-value=***"},
        // Blanks p11-kit skips, in the key and the value, and an empty value.
        {"pkcs11:token=a? pin- value =S3 cr3t", "pkcs11:token=a? pin- value =***"},
        {"pkcs11:token=a?pin-value=", "pkcs11:token=a?pin-value=***"},
        // The scheme in any case, with blanks: p11-kit reads these too.
        {"PKCS11:?pin-value=S3cr3t", "PKCS11:?pin-value=***"},
        {" pkc s11:?pin-value=S3cr3t", " pkc s11:?pin-value=***"},
        // Spellings p11-kit refuses, hidden all the same.
        {"pkcs11:token=a?PIN-Value=S3cr3t", "pkcs11:token=a?PIN-Value=***"},
        {"pkcs11:token=a?pin%2Dvalue=S3cr3t", "pkcs11:token=a?pin%2Dvalue=***"},
        {"pkcs11:token=a?%70%69%6E-value=S3cr3t", "pkcs11:token=a?%70%69%6E-value=***"},
        {"pkcs11:token=a?pin-value%3DS3cr3t", "pkcs11:token=a?pin-value%3D***"},
        // No PIN: other attributes that merely contain the word.
        {"pkcs11:object=pin-value?x-pin-value=1&pin-source=/run/pin-value",
         "pkcs11:object=pin-value?x-pin-value=1&pin-source=/run/pin-value"},
        // Not a URI: a key file's name is shown as it is.
        {"./pkcs11:?pin-value=1234", "./pkcs11:?pin-value=1234"},
        {"keys/pin-value=1.pem", "keys/pin-value=1.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = shown_uri(c.text);
        EXPECT_EQ(shown, c.shown);
        // p11-kit is the judge: what it would log in with never shows.
        if (const auto pin = pin_p11_kit_reads(c.text); pin && !pin->empty()) {
            EXPECT_EQ(shown.find(*pin), std::string::npos) << *pin;
            EXPECT_EQ(pin_p11_kit_reads(shown), "***");
        }
    }
}

// What a URI gives. The same table holds for p11-kit's reader (POSIX), which
// proves it, and for ours (Windows).
TEST(Pkcs11Uri, PartsAreReadAsP11KitReadsThem) {
    using Text = std::optional<std::string>;
    struct Case {
        std::string text;
        Text token, object, module_path, module_name, pin;
        std::optional<std::vector<std::uint8_t>> id;
    };
    const std::vector<Case> cases = {
        {"pkcs11:token=fw-signing;object=release?module-path=/usr/lib/x.so&pin-value=1234",
         "fw-signing",
         "release",
         "/usr/lib/x.so",
         {},
         "1234",
         {}},
        // Percent-encoding decoded, delimiters included; a byte id.
        {"pkcs11:token=my%20token;object=a%3Bb%3Fc;id=%01%FF?module-name=soft%26hsm",
         "my token",
         "a;b?c",
         {},
         "soft&hsm",
         {},
         std::vector<std::uint8_t>{0x01, 0xFF}},
        // A Windows path as it is, its space encoded.
        {R"(pkcs11:object=k?module-path=C:\Program%20Files\Vendor\v.dll)",
         {},
         "k",
         R"(C:\Program Files\Vendor\v.dll)",
         {},
         {},
         {}},
        // Unknown query attributes are ignored; an empty token label is one.
        {"pkcs11:token=;object=k?x-vendor=1&pin-value=9", "", "k", {}, {}, "9", {}},
        {"pkcs11:", {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Pkcs11Uri uri(c.text);
        EXPECT_EQ(uri.token_label(), c.token);
        EXPECT_EQ(uri.object_label(), c.object);
        EXPECT_EQ(uri.module_path(), c.module_path);
        EXPECT_EQ(uri.module_name(), c.module_name);
        EXPECT_EQ(uri.object_id(), c.id);
        const auto pin = uri.pin();
        EXPECT_EQ(pin ? Text(std::string(pin->begin(), pin->end())) : Text(), c.pin);
    }
    for (const char* bad : {"pkcs11:token=%zz", "pkcs11:token=a%2", "pkcs11:library-version=x.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Pkcs11Uri{bad}, Error);
    }
}

// Which modules, slots and tokens a URI's attributes select; fields are
// padded with spaces, as PKCS#11 gives them.
TEST(Pkcs11Uri, MatchesTheSpacePaddedFieldsOfModulesSlotsAndTokens) {
    const auto pad = [](auto& field, const std::string& text) {
        std::memset(field, ' ', sizeof field);
        std::memcpy(field, text.data(), text.size());
    };
    CK_TOKEN_INFO token{};
    pad(token.label, "fw-signing");
    pad(token.manufacturerID, "SoftHSM project");
    pad(token.model, "SoftHSM v2");
    pad(token.serialNumber, "4d1dad07");
    CK_INFO module{};
    pad(module.manufacturerID, "SoftHSM");
    pad(module.libraryDescription, "Implementation of PKCS11");
    module.libraryVersion = {2, 6};
    CK_SLOT_INFO slot{};
    pad(slot.slotDescription, "SoftHSM slot ID 0x1");
    pad(slot.manufacturerID, "SoftHSM project");
    struct Case {
        std::string text;
        bool token, module, slot;
    };
    const std::vector<Case> cases = {
        {"pkcs11:object=k", true, true, true},  // nothing of theirs given: anything matches
        {"pkcs11:token=fw-signing;model=SoftHSM%20v2;serial=4d1dad07", true, true, true},
        {"pkcs11:token=fw", false, true, true},  // a prefix is another label
        {"pkcs11:token=fw-signing;manufacturer=SoftHSM", false, true, true},
        {"pkcs11:library-manufacturer=SoftHSM;library-version=2.6", true, true, true},
        {"pkcs11:library-version=2", true, false, true},  // 2.0
        {"pkcs11:library-description=Implementation%20of%20PKCS11", true, true, true},
        {"pkcs11:slot-description=SoftHSM%20slot%20ID%200x1;slot-manufacturer=SoftHSM%20project", true, true,
         true},
        {"pkcs11:slot-description=SoftHSM%20slot%20ID%200x2", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Pkcs11Uri uri(c.text);
        EXPECT_EQ(uri_matches(uri, token), c.token);
        EXPECT_EQ(uri_matches(uri, module), c.module);
        EXPECT_EQ(uri_matches(uri, slot), c.slot);
    }
}

#ifdef _WIN32
// Our reader refuses what p11-kit would read otherwise than a user meant.
TEST(Pkcs11Uri, WhatP11KitWouldReadOtherwiseIsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pkcs11:token=my token", "a blank must be written %20"},  // p11-kit drops it
        {"pkcs11:object=a;object=b", "object given twice"},
        {"pkcs11:object=k?pin-value=1&pin-value=2", "pin-value given twice"},
        {"pkcs11:object=k;colour=red", "unknown path attribute colour"},  // p11-kit: matches nothing
        {"pkcs11:object=k;pin%3D1234=x", "an unknown path attribute"},    // a name that is no name
        {"pkcs11:object=k#part", "a fragment"},
        {"pkcs11:object=a;type=nonsense", "unknown object type"},
        {"pkcs11:token=fw-signing-and-a-label-longer-than-32-bytes", "token is longer than 32 bytes"},
        {"pkcs11:object", "an attribute without ="},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        try {
            const Pkcs11Uri uri(text);
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Not a valid PKCS#11 URI (" + why + ")");
        }
    }
}
#endif

TEST(Pkcs11Uri, ShownMessageHidesPinsWhereverTheyStand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The following argument was not expected: pkcs11:token=a?pin-value=S3cr3t&module-name=x",
         "The following argument was not expected: pkcs11:token=a?pin-value=***&module-name=x"},
        {"The following arguments were not expected: pkcs11:?pin-value=A1 pkcs11:pin-value=B2;token=t",
         "The following arguments were not expected: pkcs11:?pin-value=***"},
        // A PIN that holds a scheme of its own ends only where its URI says.
        {"x: pkcs11:?pin-value=a pkcs11:b;c&token=t", "x: pkcs11:?pin-value=***&token=t"},
        // Outside any attribute: hidden to the end.
        {"cannot read 'pin-value=S3cr3t' here", "cannot read 'pin-value=***"},
        {"nothing to hide: pin-value, pin-source=/run/pin",
         "nothing to hide: pin-value, pin-source=/run/pin"},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(shown_message(message), shown) << message;
}

// What the command line itself shows when it is refused: no PIN, whichever
// word carried it.
TEST(Pkcs11Uri, UsageErrorsHideThePinOfEveryWord) {
    const std::string key = "pkcs11:token=a?pin-value=SECRETPIN1234&module-name=x";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"pack", "sign", "pkg.zip", "--private_key", "k.pem", key},
         "Usage: vorlax pack sign [OPTIONS] package\n"
         "The following argument was not expected: pkcs11:token=a?pin-value=***&module-name=x\n"},
        {{"pack", key},
         "Usage: vorlax pack [OPTIONS] SUBCOMMAND\n"
         "unknown command 'pkcs11:token=a?pin-value=***&module-name=x' in 'pack'\n"},
        {{"help", key},
         "Usage: vorlax help [OPTIONS] [command...]\n"
         "unknown command 'pkcs11:token=a?pin-value=***&module-name=x'\n"},
        {{"pack", "sign", "pkg.zip", "--" + key},
         "Usage: vorlax pack sign [OPTIONS] package\nunknown option '--pkcs11:token'\n"},
        {{"pack", "sign", "pkg.zip", "--private_key=k.pem", "--pkcs11:?pin%2Dvalue%3DSECRETPIN1234"},
         "Usage: vorlax pack sign [OPTIONS] package\nunknown option '--pkcs11:?pin%2Dvalue%3D***'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const test::TempDir dir;
        const auto r = test::run_vorlax(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err + "Run with --help for more information.\n");
        EXPECT_EQ(r.err.find("SECRETPIN1234"), std::string::npos);
    }
    // A key file's check names the argument too.
    const test::TempDir dir;
    const auto r = test::run_vorlax(
        {"keys", "generate-public-key", "vk", "--private_key", "PKCS11:?pin-value=SECRETPIN1234"},
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "File not found: PKCS11:?pin-value=***\n");
}

}  // namespace
}  // namespace vorlax
