#pragma once

#include <iosfwd>
#include <string>

namespace vorlax {

// Asks `question` on `out` until the answer read from `in` is yes or no ("y",
// "yes", "n", "no" in any case; an empty line gives `default_answer`) and
// returns it. Input ending before an answer is a failure, so nothing goes
// ahead unconfirmed.
bool query_func(const std::string& question, bool default_answer, std::istream& in, std::ostream& out);

}  // namespace vorlax
