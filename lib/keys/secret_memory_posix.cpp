#include <sys/prctl.h>
#include <sys/resource.h>

#include "keys/secret_memory.h"

namespace vorlax {

void keep_out_of_core_dumps() {
    // Not dumpable: no core even where the limit is raised again, and no
    // ptrace or /proc/<pid>/mem for other processes of the user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace vorlax
