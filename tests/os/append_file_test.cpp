/*
 * Checks, outside Windows, that appending creates the file on first use, adds to its end
 * afterwards, and refuses a symbolic link, a folder and a FIFO with an error. Both tests go
 * through one helper that opens and writes anew on each call, inside a temporary folder of their
 * own.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "os/append_file.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

void append(const std::string& path, const std::string& text) {
    // The descriptor lives for one call, so a second append cannot lean on an offset left by the
    // first.
    const UniqueFd fd = open_append_file(path);
    append_to_file(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   path);
}

TEST(AppendFile, MakesTheFileThenOnlyAppends) {
    test::TempDir dir;
    append(dir / "log", "one\n");
    append(dir / "log", "two\n");
    EXPECT_EQ(test::read_text(dir / "log"), "one\ntwo\n");
}

// Nothing there is followed, blocked on or replaced; the refusal names the path.
TEST(AppendFile, RefusesWhatIsNoPlainFile) {
    test::TempDir dir;
    test::write_text(dir / "target", "kept\n");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    // Nobody reads this FIFO, so a blocking open for writing would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* why;
    } cases[] = {{"link", "a symbolic link"}, {"folder", "a folder"}, {"fifo", "a FIFO or special file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            append(dir / c.name, "x\n");
            ADD_FAILURE() << "appended to " << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      dir / c.name + ": refused: " + c.why + ", not a file to append to");
        }
    }
    EXPECT_EQ(test::read_text(dir / "target"), "kept\n");
}

}  // namespace
}  // namespace vorlax
#endif
