#include <windows.h>

#include "keys/secret_memory.h"

// mingw-w64's werapi.h does not compile on its own; its one function used here
// is declared as kernel32 exports it.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace vorlax {

namespace {

constexpr DWORD WER_NO_HEAP = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

}  // namespace

void keep_out_of_core_dumps() {
    // No crash dialog, and a crash report that leaves the heap out; dumps an
    // administrator configured (LocalDumps) are beyond a process's reach.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    WerSetFlags(WER_NO_HEAP);
}

}  // namespace vorlax
