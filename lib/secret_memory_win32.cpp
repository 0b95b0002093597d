#include <werapi.h>
#include <windows.h>

#include "secret_memory.h"

namespace vorlax {

void keep_out_of_core_dumps() {
    // No crash dialog, and a crash report that leaves the heap out; dumps an
    // administrator configured (LocalDumps) are beyond a process's reach.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP);
}

}  // namespace vorlax
