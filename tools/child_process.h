#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace vorlax::tools {

// Where a child's standard streams go. Input and output are files opened for
// the child (the output created or emptied); a descriptor of ours given for
// output or errors is used instead of the file.
struct ChildStreams {
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    int output_fd = -1;
    int error_fd = -1;  // -1: errors go where the output goes
};

// Starts argv[0] with `argv` and `streams` in `folder` (empty: ours) and
// returns its process id; a name without a slash is looked up on PATH, from
// that folder, as a shell would. Throws std::runtime_error when it cannot be
// started.
pid_t spawn_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                  const std::string& folder = "");

// Waits for the child to end: its exit status, or 128 + the signal that ended it.
int wait_child(pid_t pid);

}  // namespace vorlax::tools
