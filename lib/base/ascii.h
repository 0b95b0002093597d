#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vorlax {

// Case folding of ASCII letters only: names and answers are compared the same
// way whatever the user's locale says about other bytes.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text.size(), '\0');
    std::transform(text.begin(), text.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

}  // namespace vorlax
