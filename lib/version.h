#pragma once

namespace vorlax {

inline constexpr const char* VERSION = "1.1.0";

}  // namespace vorlax
