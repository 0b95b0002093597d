#pragma once

#include <optional>
#include <string>

namespace vorlax {

// An option text as the command line delivered it: absent, or a text that may
// be empty. Empty counts as absent wherever presence is tested.
using OptionText = std::optional<std::string>;

inline bool given(const OptionText& text) {
    return text.has_value() && !text->empty();
}

}  // namespace vorlax
