/*
 * Writes a fixed text box to the stream it is given and, for a default key, also reports the
 * matter through Warnings. The text is constant and the functions keep no state, so each call
 * prints the whole box again.
 */
#include "keys/sec_warning.h"

#include <ostream>

namespace vorlax {

namespace {

// The printing loop takes the length from the array itself. The lines share one width to keep the
// right border straight, and the header states how many there are.
constexpr const char* WARNING[] = {
    "|===============================================================|",
    "|##      ##    ###    ########  ##    ## #### ##    ##  ######  |",
    "|##  ##  ##   ## ##   ##     ## ###   ##  ##  ###   ## ##    ## |",
    "|##  ##  ##  ##   ##  ##     ## ####  ##  ##  ####  ## ##       |",
    "|##  ##  ## ##     ## ########  ## ## ##  ##  ## ## ## ##   ####|",
    "|##  ##  ## ######### ##   ##   ##  ####  ##  ##  #### ##    ## |",
    "|##  ##  ## ##     ## ##    ##  ##   ###  ##  ##   ### ##    ## |",
    "| ###  ###  ##     ## ##     ## ##    ## #### ##    ##  ######  |",
    "|===============================================================|",
    "|The security key you provided is insecure, as it part of a     |",
    "|known set of keys that have been widely distributed. Do NOT use|",
    "|it in your final product or your DFU procedure may be          |",
    "|compromised and at risk of malicious attacks.                  |",
    "|===============================================================|",
};

}  // namespace

void display_sec_warning(std::ostream& out) {
    out << '\n';
    for (const char* line : WARNING)
        out << line << '\n';
    out << '\n';
}

void warn_default_key(std::ostream& out, const Warnings& warnings) {
    // The box goes first because the report may end the run, and the user would then never see it.
    display_sec_warning(out);
    warnings.shown("the private key is the known default key");
}

}  // namespace vorlax
