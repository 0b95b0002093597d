#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>

// POSIX declares environ in no header (glibc only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vorlax::tools {

pid_t spawn_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                  const std::string& folder) {
    const std::string& path = argv.at(0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
    if (streams.output_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.output_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    posix_spawn_file_actions_adddup2(&actions, streams.error_fd >= 0 ? streams.error_fd : 1, 2);
    // After the streams, so that relative stream paths are ours, as before.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    pointers.reserve(args.size() + 1);
    std::transform(args.begin(), args.end(), std::back_inserter(pointers),
                   [](std::string& a) { return a.data(); });
    pointers.push_back(nullptr);
    // A child starts with every signal at its default and none blocked, so a
    // run started from a background job (SIGINT ignored) stops as the tests expect.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const bool looked_up = path.find('/') == std::string::npos;
    const int rc = (looked_up ? posix_spawnp : posix_spawn)(&pid, path.c_str(), &actions, &attributes,
                                                            pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + path);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorlax::tools
