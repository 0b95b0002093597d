// The program runner on POSIX: posix_spawn through tools/child_process.h,
// with the output collected from pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

#include "child_process.h"
#include "support/test_support.h"

namespace vorlax::test {

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& input) {
    TempDir io;
    write_text(io / "in", input);

    // Output comes back through pipes, not files, so that a test may put the
    // program under a file-size limit without losing its messages.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    tools::ChildStreams streams;
    streams.input = io / "in";
    streams.output_fd = out_pipe[1];
    streams.error_fd = err_pipe[1];

    // No shell between: the child changes folder itself (a file action) and
    // a bare name is looked up on PATH. The system's Python, which setup
    // installs, where there is one: a version manager's shim found first on
    // PATH costs a quarter of a second at every start.
    const std::string run =
        program == "python3" && ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : program;
    std::vector<std::string> argv = {run};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    try {
        pid = tools::spawn_child(argv, streams, cwd);
    } catch (...) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    r.status = tools::wait_child(pid);
    return r;
}

}  // namespace vorlax::test
