#pragma once

namespace vorlax {

// The number of processors this process may run on: its affinity mask, so
// that a run pinned to two cores (taskset, a CI job's cgroup cpuset) counts
// two, whatever the machine has. At least 1. The platform code lives in
// cpu_count_posix.cpp and cpu_count_win32.cpp.
unsigned usable_cpu_count();

}  // namespace vorlax
