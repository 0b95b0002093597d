#pragma once

#include <iosfwd>
#include <string>

#include "base/warnings.h"
#include "inspect/inspect.h"

namespace vorlax {

// The reports of `inspect`, each drawn from one Inspection.

// The text report: the decoded record, one line per check, then the count of
// failed checks.
void print_inspection(const Inspection& inspection, std::ostream& out);
// The same as one JSON object and a line end.
void print_inspection_json(const Inspection& inspection, std::ostream& out);
// The one JSON object printed when FILE could not be read.
void print_inspection_error_json(const std::string& file, const std::string& message, std::ostream& out);

// The `inspect` command: inspects, prints the report on `out` (as JSON when
// `json`), and throws Error naming the failed checks when any failed; when
// none failed but some warned, `strict` makes that a UsageError naming them.
// In JSON a failure to read is printed as the error object before it is
// thrown on. A signature verified with an unproven key is also told on
// `warnings`, after the report.
void inspect_and_report(const InspectRequest& request, bool json, std::ostream& out, bool strict = false,
                        Warnings& warnings = Warnings::none());

}  // namespace vorlax
