#include "inspect.h"

#include "error.h"

namespace vorlax {

// Placeholder until the checks land.
std::size_t Inspection::failed_count() const {
    std::size_t n = 0;
    for (const Check& c : checks)
        n += c.result == CheckResult::Failed ? 1 : 0;
    return n;
}

Inspection inspect(const InspectRequest& /*request*/) {
    throw Error("inspect: not implemented yet");
}

void print_inspection(const Inspection& /*inspection*/, std::ostream& /*out*/) {}
void print_inspection_json(const Inspection& /*inspection*/, std::ostream& /*out*/) {}
void print_inspection_error_json(const std::string& /*file*/, const std::string& /*message*/,
                                 std::ostream& /*out*/) {}

}  // namespace vorlax
