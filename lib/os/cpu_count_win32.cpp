/*
 * Counts the set bits of the process's affinity mask: a mask of binary 1011 gives 3.
 */
#include <windows.h>

#include <bitset>
#include <thread>

#include "os/cpu_count.h"

namespace vorlax {

unsigned usable_cpu_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count());
    // Reached when the call fails or reports an empty mask; the count may be 0 when unknown.
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1;
}

}  // namespace vorlax
