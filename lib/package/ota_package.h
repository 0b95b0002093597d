#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/warnings.h"
#include "records/pack.h"

namespace vorlax {

// The package's own entries beside its images.
inline constexpr const char* RECORD_ENTRY = "dfu_setting.dat";
inline constexpr const char* CONFIG_ENTRY = "config.txt";

// Two entry names clash when some platform would extract them onto one file:
// one that ignores case (Windows, macOS), one that folds Unicode forms, or
// Windows' own comparison, which also drops trailing dots and spaces.
bool entry_names_clash(std::string_view a, std::string_view b);

// The package's own entry that an image stored as `image_entry` would land on.
std::optional<std::string_view> own_entry_clash(std::string_view image_entry);

// Writes the OTA update package `<ota_zip>.zip`: the OTA settings record as
// "dfu_setting.dat", each given image under its base name (the flat image of an ELF, Intel HEX
// or S-record file as its name with .bin for its extension), and "config.txt",
// the configuration text with this platform's line ends. The record's dump and
// the configuration text go to `out`. An image whose base name holds a
// control character, a backslash or bytes that are not UTF-8 is refused, the
// name shown escaped, and so is one that is no portable file name
// (portable_name_fault); other UTF-8 names keep the archive's UTF-8 flag. Faults
// of the input are found before anything is written, and an older archive at
// that path stays intact until the new one is complete. Entries are dated by SOURCE_DATE_EPOCH (UTC) when
// it is set, otherwise with the local time of the run.
void write_ota_package(const std::string& ota_zip, const PackTexts& texts, std::ostream& out,
                       Warnings& warnings);

// The same with the record signed by the private key in `private_key_file`.
// A path that is no regular file is a usage error, with the system's reason
// on a line of its own. The key is loaded, and a known default key warned of
// on `out`, before any image is read.
void write_signed_ota_package(const std::string& ota_zip, const std::string& private_key_file,
                              const PackTexts& texts, std::ostream& out, Warnings& warnings);

}  // namespace vorlax
