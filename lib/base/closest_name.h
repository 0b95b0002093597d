#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax {

// The name among `names` that a mistyped `typed` most likely meant, or
// nothing when none is close. Names are compared without their leading dashes,
// with dashes and underscores alike and letters in either case, so the
// dash/underscore twin of a name always matches. Otherwise a name is close
// when at most a third of the typed letters are not found in it in order:
// letters the user left out do not count, so a start of a name (`--app1_st`)
// and a short form (`otasigned` for `otawithsigning`) match, while a wrong,
// extra or swapped letter counts one. The closest wins; ties go to the name
// listed first.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& names);

}  // namespace vorlax
