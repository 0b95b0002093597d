#include <sched.h>

#include <thread>

#include "os/cpu_count.h"

namespace vorlax {

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // A mask wider than cpu_set_t (over 1024 processors) or no answer: the machine's count.
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1;
}

}  // namespace vorlax
