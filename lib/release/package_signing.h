#pragma once

#include <iosfwd>
#include <string>

#include "base/option_text.h"
#include "base/warnings.h"

namespace vorlax {

// Signs an OTA package after it was built (`pack sign`): the package must
// pass inspect's checks; its dfu_setting.dat is replaced by the record signed
// with `private_key` (a key file or a "pkcs11:" URI), its CRC recomputed, and
// every other entry is carried over byte for byte. The result replaces
// `package` atomically, or goes to `output` when given; a failure leaves every
// existing file as it was. The default-key warning, then the new record's
// banner and dump, go to `out`; a strict `warnings` ends the run at that
// warning, before anything is written.
void sign_ota_package(const std::string& package, const std::string& private_key, const OptionText& output,
                      std::ostream& out, const Warnings& warnings = Warnings::none());

}  // namespace vorlax
