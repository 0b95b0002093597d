#include "os/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::run_vorlax;

// The file of `soname` mapped into this process, as the kernel lists it.
std::string mapped_path(const std::string& soname) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t at = line.find('/');
        if (at != std::string::npos && line.ends_with("/" + soname)) return line.substr(at);
    }
    return "";
}

TEST(SharedLibrary, RefusalsNameTheLibraryAndWhy) {
    try {
        const SharedLibrary missing("/nonexistent/libnone.so.1", "Packages");
        FAIL() << "a missing library loaded";
    } catch (const Error& e) {
        EXPECT_STREQ(
            e.what(),
            "Packages need /nonexistent/libnone.so.1, which does not load "
            "(/nonexistent/libnone.so.1: cannot open shared object file: No such file or directory)");
    }
    const std::string libc = mapped_path("libc.so.6");
    ASSERT_FALSE(libc.empty());
    const SharedLibrary library(libc.c_str(), "Tests");
    EXPECT_NE(library.function("strlen"), nullptr);
    try {
        library.function("vorlax_no_such_function");
        FAIL() << "a missing function was found";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), libc + " has no function vorlax_no_such_function");
    }
}

// A run loads at start-up no library but libcrypto and the C library; each
// other one comes with the first call that needs it, as the loader itself
// reports the files it maps.
TEST(SharedLibrary, ARunLoadsOnlyTheLibrariesItCalls) {
    const test::TempDir dir;
    test::write_bytes(dir / "app.bin", std::vector<std::uint8_t>(100000, 0x5A));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> loaded;
    };
    const std::vector<std::string> ota = {
        "pack", "ota",        "pkg",    "--app1_start_address", "0x1000", "--app1_version",
        "0x1",  "--app1_bin", "app.bin"};
    const Case cases[] = {
        {"version", {"version"}, {}},
        {"help page", {"inspect", "--help"}, {}},
        {"record",
         {"bootsetting", "generate", "bs.bin", "--bank1_start_address", "0x1000", "--bank1_version", "0x1",
          "--bank1_activation", "yes", "--bank1_bin", "app.bin"},
         {}},
        {"package written", ota, {"libz.so.1", "libzip.so.4", "libutf8proc.so.2"}},
        {"package inspected", {"inspect", "pkg.zip"}, {"libz.so.1", "libutf8proc.so.2"}},
    };
    // libm too: one rounding call from <cmath> would make every run load it.
    const char* const candidates[] = {"libz.so.1", "libzip.so.4", "libutf8proc.so.2", "libp11-kit.so.0",
                                      "libm.so.6"};
    ::setenv("LD_DEBUG", "files", 1);  // NOLINT(concurrency-mt-unsafe): the tests run on one thread
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = run_vorlax(c.args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("file=libcrypto.so.3 [0];  needed by " VORLAX_BINARY), std::string::npos)
            << "no report";
        std::vector<std::string> loaded;
        for (const std::string soname : candidates) {
            EXPECT_EQ(r.err.find("file=" + soname + " [0];  needed by " VORLAX_BINARY), std::string::npos)
                << soname;
            if (r.err.find("/" + soname + " [0];  dynamically loaded by") != std::string::npos)
                loaded.push_back(soname);
        }
        EXPECT_EQ(loaded, c.loaded);
    }
    ::unsetenv("LD_DEBUG");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace vorlax
