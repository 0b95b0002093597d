#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "os/interruption.h"

namespace vorlax {

namespace {

// How often a wait looks for a stop: soon enough to feel at once.
constexpr std::chrono::milliseconds STOP_POLL{20};

// Shared by the waiting thread and the worker, which may outlive the wait.
struct StoppableWork {
    std::function<void()> work;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
};

}  // namespace

void run_stoppable(std::function<void()> work) {
    throw_if_interrupted();
    auto shared = std::make_shared<StoppableWork>();
    shared->work = std::move(work);
    std::thread worker([shared] {
        std::exception_ptr failure;
        try {
            shared->work();
        } catch (...) {
            failure = std::current_exception();
        }
        // What the work holds goes on this thread, before the wait ends.
        shared->work = nullptr;
        const std::lock_guard held(shared->lock);
        shared->failure = failure;
        shared->done = true;
        shared->ended.notify_one();
    });
    std::unique_lock held(shared->lock);
    while (!shared->ended.wait_for(held, STOP_POLL, [&shared] { return shared->done; })) {
        if (pending_interruption() != 0) {
            held.unlock();
            worker.detach();
            throw_if_interrupted();
        }
    }
    held.unlock();
    worker.join();
    if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace vorlax
