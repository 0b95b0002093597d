#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>

#include "os/interruption.h"

namespace vorlax {

namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t pending_signal = 0;

// Async-signal-safe: notes the first stop; a second one ends the run at once.
extern "C" void note_stop(int sig) {
    if (pending_signal != 0) {
        (void)std::signal(sig, SIG_DFL);
        (void)std::raise(sig);
        return;
    }
    pending_signal = sig;
}

}  // namespace

void install_interruption_handlers() {
    for (const int sig : STOP_SIGNALS) {
        struct sigaction previous {};
        if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = note_stop;
        sigemptyset(&act.sa_mask);
        // No SA_RESTART: a blocking read or poll returns EINTR, so the stop is seen at once.
        act.sa_flags = 0;
        ::sigaction(sig, &act, nullptr);
    }
}

int pending_interruption() {
    return pending_signal;
}

void throw_if_interrupted() {
    if (pending_signal != 0) throw Interrupted(pending_signal);
}

void end_by_signal(int signal_number) {
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(signal_number, &act, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Delivered before kill returns, now that it is unblocked and not handled.
    (void)::kill(::getpid(), signal_number);
    std::_Exit(128 + signal_number);
}

void ignore_broken_pipe() {
    struct sigaction act {};
    act.sa_handler = SIG_IGN;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGPIPE, &act, nullptr);
}

}  // namespace vorlax
