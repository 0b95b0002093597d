/*
 * Checks that dates come out in UTC and follow SOURCE_DATE_EPOCH. The first test compares utc_time
 * directly with the C library. The others start the vorlax binary through env, so each run gets
 * its own TZ and SOURCE_DATE_EPOCH while the test process's environment stays unchanged. They then
 * judge the exit status, the messages and the files left in the fixture's temporary directory.
 * Archive dates are read back with unzip, so the tool's output is not checked by its own reader.
 */
#include "os/source_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::run_program;
using test::TempDir;

TEST(SourceDate, UtcTimeIsTheCalendarDateGmtimeGives) {
    for (const std::time_t t :
         {std::time_t{0}, std::time_t{951782400} /* 2000-02-29 */,
          std::time_t{1711852200} /* 2024-03-31 02:30, skipped in Berlin */,
          std::time_t{4354819198} /* the last date a ZIP entry holds */,
          std::time_t{253402300799} /* 9999-12-31 23:59:59 */, std::time_t{1234567890}}) {
        std::tm expected{};
#ifdef _WIN32
        // msvcrt's gmtime ends with the year 3000: the later dates are checked on Linux.
        if (gmtime_s(&expected, &t) != 0) continue;
#else
        ASSERT_NE(::gmtime_r(&t, &expected), nullptr);
#endif
        // A tm has no equality operator, so the fields are compared as two vectors in the same
        // order, and a mismatch prints both in full. tm_isdst is left out of the comparison.
        const std::tm got = utc_time(t);
        EXPECT_EQ(std::vector<int>({got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                                    got.tm_wday, got.tm_yday}),
                  std::vector<int>({expected.tm_year, expected.tm_mon, expected.tm_mday, expected.tm_hour,
                                    expected.tm_min, expected.tm_sec, expected.tm_wday, expected.tm_yday}))
            << t;
    }
}

// Runs vorlax in `cwd` with the variables `env` ("NAME=value", or "-u NAME" to unset).
test::RunResult run_with(const std::vector<std::string>& env, const std::vector<std::string>& args,
                         const std::string& cwd) {
    std::vector<std::string> argv;  // env takes its options before the settings
    for (const std::string& setting : env) {
        // The prefix is cut off and the name passed as an argument of its own:
        // {"TZ=Asia/Kathmandu", "-u SOURCE_DATE_EPOCH"} becomes env -u SOURCE_DATE_EPOCH
        // TZ=Asia/Kathmandu, followed by the binary and its arguments.
        if (setting.rfind("-u ", 0) == 0) argv.insert(argv.begin(), {"-u", setting.substr(3)});
    }
    for (const std::string& setting : env) {
        if (setting.rfind("-u ", 0) != 0) argv.push_back(setting);
    }
    argv.emplace_back(VORLAX_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("env", argv, cwd);
}

// The input names are relative, so the run's working directory must be the fixture's. `name`
// carries no extension: the tests look for the archive at name + ".zip".
std::vector<std::string> pack(const std::string& name) {
    return {"pack", "ota",        name,    "--app1_start_address", "0x1000", "--app1_version",
            "0x1",  "--app1_bin", "a.bin", "--app2_bin",           "b.bin"};
}

// The entries' dates as unzip lists them, "20240331.023000".
std::set<std::string> entry_dates(const std::string& archive) {
    const std::string listing = run_program("unzip", {"-Z", "-T", archive}).out;
    // Equal dates collapse in the set, so comparing it with a single date shows that no listed
    // entry has a different one.
    std::set<std::string> dates;
    const std::regex date(" ([0-9]{8}\\.[0-9]{6}) ");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), date); it != std::sregex_iterator();
         ++it)
        dates.insert((*it)[1]);
    return dates;
}

// GoogleTest builds a new fixture object for each test, so SetUp writes the two inputs that pack()
// names anew every time.
class SourceDateRun : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_text(dir / "a.bin", "abc");
        test::write_text(dir / "b.bin", std::string(5000, 'b'));
    }
    TempDir dir;
};

TEST_F(SourceDateRun, OneEpochGivesOneArchiveInEveryTimeZone) {
    // 02:30 UTC on a day whose 02:30 local time Berlin skips.
    const std::vector<std::string> zones = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu"};
    for (const std::string& zone : zones) {
        // The first four characters keep the slash of a zone name out of the file name:
        // "Europe/Berlin" gives in_Euro, and "UTC" stays in_UTC.
        const auto r = run_with({"TZ=" + zone, "SOURCE_DATE_EPOCH=1711852200"},
                                pack("in_" + zone.substr(0, 4)), dir.path());
        ASSERT_EQ(r.status, 0) << zone << r.err;
        EXPECT_EQ(r.err, "") << zone;
    }
    // Whole archives are compared byte by byte, so a local time stored anywhere in one would show:
    // at this epoch New York is still at 22:30 on 30 March.
    const auto first = test::read_bytes(dir / "in_UTC.zip");
    for (const char* other : {"in_Euro.zip", "in_Amer.zip", "in_Asia.zip"})
        EXPECT_EQ(test::read_bytes(dir / other), first) << other;
    EXPECT_EQ(entry_dates(dir / "in_UTC.zip"), std::set<std::string>{"20240331.023000"});
}

#ifndef _WIN32  // time zones named in TZ are POSIX's
TEST_F(SourceDateRun, WithoutItEntriesCarryTheLocalTimeOfTheRun) {
    const std::vector<std::string> zone = {"TZ=Asia/Kathmandu"};  // UTC+5:45: local time is plainly not UTC
    // Cut to 13 characters, the date ends at the minute ("20240331.0230") and loses the newline
    // that date prints.
    const auto now = [&] { return run_program("env", {zone[0], "date", "+%Y%m%d.%H%M"}).out.substr(0, 13); };
    const std::string before = now();
    // The variable is unset explicitly, since one inherited from the caller's environment would
    // otherwise fix the dates.
    ASSERT_EQ(run_with({zone[0], "-u SOURCE_DATE_EPOCH"}, pack("now"), dir.path()).status, 0);
    // The minute may turn while the archive is being written, so the time is taken on both sides
    // of the run and an entry may match either.
    const std::string after = now();
    for (const std::string& date : entry_dates(dir / "now.zip"))
        EXPECT_TRUE(date.substr(0, 13) == before || date.substr(0, 13) == after) << date << " " << before;
}
#endif

TEST_F(SourceDateRun, ALastDateBeyondZipIsStoredAsTheLatestWithAWarning) {
    const auto r = run_with({"SOURCE_DATE_EPOCH=253402300799"}, pack("late"), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.err,
        "warning: SOURCE_DATE_EPOCH '253402300799' is after 2107, the latest date a ZIP entry holds, so the "
        "entries are dated 2107-12-31 23:59:58 UTC\n");
    // ZIP's DOS time counts in steps of two seconds, so the last moment it can hold ends in 58,
    // not 59.
    EXPECT_EQ(entry_dates(dir / "late.zip"), std::set<std::string>{"21071231.235958"});
}

TEST_F(SourceDateRun, AValueThatIsNoNumberOfSecondsIsAUsageError) {
    fs::copy_file(std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem", dir / "k.pem");
    const std::vector<std::string> keys = {"keys",  "generate-public-key", "pub",  "--private_key",
                                           "k.pem", "--code_file",         "pub.c"};
    // 253402300800 is one second past the accepted maximum, and the last value does not fit in 64
    // bits.
    for (const std::string value : {"", "abc", "-1", "+5", " 5", "5 ", "1.5", "0x10", "1e9", "253402300800",
                                    "99999999999999999999999"}) {
        const std::string refused =
            "\nSOURCE_DATE_EPOCH '" + value +
            "' is not a plain decimal number of seconds since 1970-01-01 00:00:00 UTC "
            "(at most 253402300799, the end of 9999)\nRun with --help for more information.\n";
        // Both commands must refuse the value with the same text; only the usage line in front
        // differs.
        const std::pair<std::vector<std::string>, std::string> runs[] = {
            {pack("out"), "Usage: vorlax pack ota [OPTIONS] ota_zip" + refused},
            {keys, "Usage: vorlax keys generate-public-key [OPTIONS] public_key_file" + refused}};
        for (const auto& [args, message] : runs) {
            const auto r = run_with({"SOURCE_DATE_EPOCH=" + value}, args, dir.path());
            EXPECT_EQ(r.status, 2) << value;
            EXPECT_EQ(r.err, message) << value;
            EXPECT_EQ(r.out, "") << value;
        }
        // The refusal has to come before any output is created, so neither command may leave a
        // file behind.
        for (const char* output : {"out.zip", "pub.bin", "pub.c"})
            EXPECT_FALSE(fs::exists(dir / output)) << value << ": " << output;
    }
    // Only a command that dates something reads it.
    EXPECT_EQ(run_with({"SOURCE_DATE_EPOCH=abc"},
                       {"keys", "generate-public-key", "pub", "--private_key", "k.pem"}, dir.path())
                  .status,
              0);
}

TEST_F(SourceDateRun, CSourceIsStampedInUtc) {
    fs::copy_file(std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem", dir / "k.pem");
    const auto r = run_with(
        {"TZ=Asia/Tokyo", "SOURCE_DATE_EPOCH=1711852200"},
        {"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "pub.c"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches only at the very start, so the stamp must open the file. Tokyo
    // is nine hours ahead, so a local time would read 11:30:00.
    EXPECT_EQ(test::read_text(dir / "pub.c")
                  .rfind("\n/* This file was automatically generated by Vorlax on 2024-03-31 at "
                         "02:30:00 */\n",
                         0),
              0u);
}

}  // namespace
}  // namespace vorlax
