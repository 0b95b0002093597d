/*
 * Supplies the date for stamping output: a fixed time from the environment, broken down in UTC,
 * takes precedence over the clock, which is read as local time. The environment is read anew on
 * each call, and a malformed value throws instead of falling back to the clock.
 */
#include "os/source_date.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "os/terminal.h"

namespace vorlax {

namespace {

constexpr const char* VARIABLE = "SOURCE_DATE_EPOCH";
// 9999-12-31 23:59:59 UTC: later dates have no four-digit year.
constexpr std::time_t LATEST = 253402300799;

}  // namespace

std::optional<std::time_t> source_date_epoch() {
    const char* value =
        std::getenv(VARIABLE);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
    if (!value) return std::nullopt;
    const std::string text = value;
    std::time_t seconds = 0;
    // Set but empty is an error, while unset means no fixed time.
    bool valid = !text.empty();
    for (const char c : text) {
        // Testing the limit before each further digit keeps the product from overflowing on long
        // input. 2534023007990 passes here, since its first twelve digits equal LATEST, and is
        // caught after the loop.
        if (c < '0' || c > '9' || seconds > LATEST) {
            valid = false;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (!valid || seconds > LATEST) {
        throw UsageError(std::string(VARIABLE) + " '" + text +
                         "' is not a plain decimal number of seconds since 1970-01-01 00:00:00 UTC "
                         "(at most 253402300799, the end of 9999)");
    }
    return seconds;
}

std::tm utc_time(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds at{seconds(t)};
    // Floor, not truncation, keeps the time of day non-negative before 1970: -1 gives 1969-12-31
    // and 23:59:59.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{at - day};
    std::tm out{};
    out.tm_year = static_cast<int>(date.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    out.tm_hour = static_cast<int>(clock.hours().count());
    out.tm_min = static_cast<int>(clock.minutes().count());
    out.tm_sec = static_cast<int>(clock.seconds().count());
    out.tm_wday = static_cast<int>(weekday(day).c_encoding());
    // Days since January 1, counted from 0: February 1 gives 31.
    out.tm_yday = static_cast<int>((day - sys_days(year_month_day(date.year(), January, 1d))).count());
    return out;
}

std::tm stamp_time() {
    if (const std::optional<std::time_t> epoch = source_date_epoch()) return utc_time(*epoch);
    return local_time(std::time(nullptr));
}

}  // namespace vorlax
