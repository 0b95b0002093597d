#pragma once

#include <exception>
#include <functional>

namespace vorlax {

// How a run that the user stops (Ctrl-C, SIGTERM, a closed terminal's SIGHUP;
// on Windows the console's control events) ends cleanly. The handler only
// notes the signal; long operations call throw_if_interrupted() between steps
// and whenever a system call returns EINTR, so the exception unwinds through
// the destructors that remove temporary files and work folders, restore the
// serial port and the terminal, and end an open progress line. The entry point
// then ends the process by the same signal, so the caller sees how it ended.

// Thrown once a stop was asked for; not an Error, so no command reports it as
// its own failure.
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal_number) : signal_(signal_number) {}
    int signal_number() const { return signal_; }
    const char* what() const noexcept override { return "interrupted"; }

private:
    int signal_;
};

// Installs the handlers once, at the start of the run. A signal that was
// ignored when the tool started (under nohup, say) stays ignored. A second
// stop while the first is being handled ends the process at once.
void install_interruption_handlers();

// The signal that asked for a stop, or 0.
int pending_interruption();

// Throws Interrupted when a stop was asked for.
void throw_if_interrupted();

// Runs `work` on a thread of its own and waits for it, watching for a stop
// meanwhile, for work that cannot look for one itself (a key derivation
// inside OpenSSL): a stop throws Interrupted at once, and the work, which no
// one waits for any longer, ends with the process. So `work` owns everything
// it touches (captured by value or shared). What it throws is thrown here.
void run_stoppable(std::function<void()> work);

// Restores the default action of `signal_number` and raises it again, so the
// process ends by that signal; never returns.
[[noreturn]] void end_by_signal(int signal_number);

// From now on a write to a pipe whose reader has gone fails with an error in
// place of ending the process (SIGPIPE ignored), so that a command which must
// not stop halfway goes on to its end; a no-op where there is no such signal.
void ignore_broken_pipe();

}  // namespace vorlax
