#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "keys/pkcs11_uri.h"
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
