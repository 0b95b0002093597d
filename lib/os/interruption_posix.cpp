#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "os/interruption.h"

namespace vorlax {

namespace {

constexpr std::array<int, 3> STOP_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
// Atomic rather than volatile: the handler may run on any of the run's
// threads while another one reads it; lock-free, so a handler may touch it.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: notes the first stop; a second one ends the run at once.
extern "C" void note_stop(int sig) {
    if (pending_signal.load() != 0) {
        (void)std::signal(sig, SIG_DFL);
        (void)std::raise(sig);
        return;
    }
    pending_signal.store(sig);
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
    return pending_signal.load();
}

void throw_if_interrupted() {
    if (const int sig = pending_signal.load(); sig != 0) throw Interrupted(sig);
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
