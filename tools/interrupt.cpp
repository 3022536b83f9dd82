/*
 * Takes SIGINT and SIGTERM on a dedicated thread instead of in a signal handler, so the cancel
 * action may lock and allocate like ordinary code. blockSignals must run before other threads
 * start, as sigtimedwait needs the signals blocked. The mutex covers the change of interrupted_
 * and action_, so a signal racing with setCancelAction still reaches the new action.
 */
#include "tools/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace tsptp {

namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void Interrupts::blockSignals() {
    sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A closed pipe on stdout must end the write, not the program.
    signal(SIGPIPE, SIG_IGN);
}

Interrupts::Interrupts() : watcher_([this] { watch(); }) {}

Interrupts::~Interrupts() {
    stop_ = true;
    watcher_.join();
}

void Interrupts::setCancelAction(std::function<void()> action) {
    std::function<void()> runNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action_ = std::move(action);
        if (interrupted_ && action_) runNow = action_;
    }
    // Called after the lock is released, so the action may itself use this object.
    if (runNow) runNow();
}

bool Interrupts::waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, d, [this] { return interrupted_.load(); });
}

void Interrupts::watch() {
    sigset_t set = watchedSignals();
    const timespec slice{0, 100 * 1000 * 1000};
    while (!stop_) {
        // The 100 ms limit lets the loop notice stop_, which the destructor sets before joining.
        int sig = sigtimedwait(&set, nullptr, &slice);
        if (sig != SIGINT && sig != SIGTERM) continue;
        if (interrupted_) {
            static const char kMsg[] = "\ntsptp: interrupted again, leaving at once\n";
            ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
            (void)ignored;
            _exit(130);
        }
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
            action = action_;
        }
        changed_.notify_all();
        if (action) action();
    }
}

}  // namespace tsptp
