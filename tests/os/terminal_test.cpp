#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>

#include "base/error.h"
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

// Runs `body` in a child process of a session of its own, its standard
// streams on the null device, and gives back what it returned (or the message
// of what it threw). `before` runs in the child first, to give the session a
// controlling terminal, say.
class Session {
public:
    Session(const std::function<void()>& before, const std::function<std::string()>& body) {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
        result_ = UniqueFd(ends[0]);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ends[0]);
            ::setsid();
            before();
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(null, fd);
            std::string said;
            try {
                said = body();
            } catch (const std::exception& e) {
                said = std::string("error: ") + e.what();
            }
            (void)!::write(ends[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(ends[1]);
    }
    ~Session() {
        if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // What the child said, once it has ended.
    std::string result() {
        std::string said;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(result_.get(), buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return said;
    }

private:
    UniqueFd result_;
    pid_t pid_ = -1;
};

std::string read_line_of_four() {
    std::array<unsigned char, 4> line{};
    const std::optional<std::size_t> size = read_secret_line("PIN: ", line);
    if (!size) return "no terminal";
    return "read '" + std::string(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(*size)) + "'";
}

TEST(Terminal, SecretLineIsAskedAndReadOnTheControllingTerminal) {
    struct Case {
        std::string typed;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"1234\n", "read '1234'"},
        {"\n", "read ''"},
        {"12345\n", "error: The line typed is too long"},
        {"\x04", "error: No answer: the terminal's input ended"},  // Ctrl-D
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const SizedPty pty(80);
        // Standard input and output are the null device: the terminal alone is asked.
        Session child([&pty] { ::ioctl(pty.slave.get(), TIOCSCTTY, 0); }, read_line_of_four);
        std::string seen;
        while (seen.find("PIN: ") == std::string::npos) {
            pollfd p{pty.master.get(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0) << "no prompt on the terminal: " << seen;
            char buffer[64];
            const ssize_t n = ::read(pty.master.get(), buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        termios t{};
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &t), 0);
        EXPECT_EQ(t.c_lflag & ECHO, 0u);
        ASSERT_EQ(::write(pty.master.get(), c.typed.data(), c.typed.size()),
                  static_cast<ssize_t>(c.typed.size()));
        EXPECT_EQ(child.result(), c.result);
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &t), 0);
        EXPECT_NE(t.c_lflag & ECHO, 0u);
    }
}

TEST(Terminal, NoSecretLineWithoutAControllingTerminal) {
    // A new session has no controlling terminal, whatever the parent had.
    Session child([] {}, read_line_of_four);
    EXPECT_EQ(child.result(), "no terminal");
}

}  // namespace
}  // namespace vorlax
