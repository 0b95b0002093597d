#pragma once

#include <string>

#include "inspect/inspect.h"
#include "inspect/record_checks.h"
#include "package/zip_layout.h"

namespace vorlax {

// Reads the OTA package held open as `file` (`path` names it in messages) and adds its checks to `result`,
// those of the record it holds (through `record_checks`) among them, in the order the report lists them. The
// entries are listed in the result as the archive holds them.
void check_package(const RandomAccess& file, const std::string& path, RecordChecks& record_checks,
                   Inspection& result);

}  // namespace vorlax
