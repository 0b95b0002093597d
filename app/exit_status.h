#pragma once

namespace vorlax {

// The process exit statuses, documented in the README.
enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_FAILURE_RUN = 1,  // a command started and failed
    EXIT_USAGE = 2,        // the command line was wrong; the command did not run
};

}  // namespace vorlax
