#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "os/interruption.h"

namespace vorlax {

namespace {

volatile LONG pending_signal = 0;

// Runs on a thread of its own: notes the stop and lets the main thread unwind.
BOOL WINAPI note_stop(DWORD event) {
    const bool closing =
        event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (InterlockedCompareExchange(&pending_signal, closing ? SIGTERM : SIGINT, 0) != 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    // The system ends the process as soon as a close event's handler returns:
    // this thread waits instead, while the main thread cleans up and exits
    // (the system's own time limit still applies).
    if (closing) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void install_interruption_handlers() {
    SetConsoleCtrlHandler(note_stop, TRUE);
}

int pending_interruption() {
    return static_cast<int>(pending_signal);
}

void throw_if_interrupted() {
    const int sig = pending_interruption();
    if (sig != 0) throw Interrupted(sig);
}

void end_by_signal(int /*signal_number*/) {
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Windows raises no signal for a closed pipe: the write fails by itself.
void ignore_broken_pipe() {}

}  // namespace vorlax
