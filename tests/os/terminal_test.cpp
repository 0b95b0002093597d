#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <iostream>

#include "os/file_io.h"
#include "os/terminal.h"

namespace vorlax {
namespace {

// A pseudo-terminal of a given width; the test reads the width back through
// the slave side, as the tool sees a real terminal.
struct SizedPty {
    UniqueFd master;
    UniqueFd slave;
    explicit SizedPty(unsigned short columns) : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128];
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
            ::ptsname_r(master.get(), name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = columns;
        if (!slave || ::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0)
            throw std::runtime_error("no terminal size");
    }
};

// What the terminal helper says of standard output while it is `fd`.
std::pair<bool, unsigned> stdout_seen_as(int fd) {
    std::cout.flush();
    std::fflush(stdout);
    const UniqueFd saved(::dup(STDOUT_FILENO));
    ::dup2(fd, STDOUT_FILENO);
    const std::pair seen{is_terminal(StandardStream::output), terminal_columns(StandardStream::output)};
    ::dup2(saved.get(), STDOUT_FILENO);
    return seen;
}

TEST(Terminal, WidthOfStandardOutput) {
    const SizedPty wide(57);
    EXPECT_EQ(stdout_seen_as(wide.slave.get()), std::pair(true, 57u));
    const SizedPty unsized(0);  // a terminal that does not tell its width
    EXPECT_EQ(stdout_seen_as(unsized.slave.get()), std::pair(true, 80u));
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const UniqueFd read_end(pipe_ends[0]);
    const UniqueFd write_end(pipe_ends[1]);
    EXPECT_EQ(stdout_seen_as(write_end.get()), std::pair(false, 0u));
}

}  // namespace
}  // namespace vorlax
