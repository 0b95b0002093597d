#pragma once

#include <ctime>
#include <optional>

namespace vorlax {

// SOURCE_DATE_EPOCH, the reproducible-builds convention for "the time of the
// run": the seconds since 1970-01-01 00:00:00 UTC it holds, or nothing when it
// is not set. A value that is not a plain decimal number (digits only) up to
// the end of the year 9999 is a usage error naming the variable.
std::optional<std::time_t> source_date_epoch();

// The UTC calendar date of `t`, without the platform's time zone rules.
std::tm utc_time(std::time_t t);

// The date a generated file is stamped with: SOURCE_DATE_EPOCH in UTC when it
// is set, otherwise the local time of now.
std::tm stamp_time();

}  // namespace vorlax
