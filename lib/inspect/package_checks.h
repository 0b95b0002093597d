#pragma once

#include <array>
#include <string>

#include "base/option_text.h"

#include "inspect/inspect.h"
#include "inspect/record_checks.h"
#include "package/zip_layout.h"

namespace vorlax {

// Reads the OTA package held open as `file` (`path` names it in messages) and adds its checks to `result`,
// those of the record it holds (through `record_checks`) among them, in the order the report lists them. The
// entries are listed in the result as the archive holds them. `builds` are the build outputs given for the
// slots, in slot order, each compared byte for byte with the slot's image entry.
void check_package(const RandomAccess& file, const std::string& path,
                   const std::array<const OptionText*, 3>& builds, RecordChecks& record_checks,
                   Inspection& result);

}  // namespace vorlax
