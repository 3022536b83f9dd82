/*
 * One watcher thread polls for the stop signals. The first sets a flag, wakes sleepers and runs
 * the cancel actions; a second ends the process with status 130. A child has no thread: it
 * registers with its parent, uses the parent's flag and mutex, and must be destroyed before it.
 */
#include "tools/interrupt.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/os.h"

namespace tsptp {

void Interrupts::blockSignals() {
    os::takeInterrupts();
}

Interrupts::Interrupts() : watcher_([this] { watch(); }) {}

Interrupts::Interrupts(Interrupts& parent) : parent_(&parent) {
    std::lock_guard<std::mutex> lock(parent_->mutex_);
    parent_->children_.push_back(this);
}

Interrupts::~Interrupts() {
    if (parent_) {
        std::lock_guard<std::mutex> lock(parent_->mutex_);
        auto& c = parent_->children_;
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i] == this) c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    stop_ = true;
    watcher_.join();
}

void Interrupts::setCancelAction(std::function<void()> action) {
    if (parent_) {
        // Under the parent's lock, so the watcher never runs an action its child has just dropped.
        std::lock_guard<std::mutex> lock(parent_->mutex_);
        action_ = std::move(action);
        // The signal may have come before this action was set. It runs under the lock, so a
        // child's action must not call setCancelAction or waitFor.
        if (parent_->interrupted_ && action_) action_();
        return;
    }
    std::function<void()> runNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action_ = std::move(action);
        // Copied to run after the unlock, so the action may itself call setCancelAction.
        if (interrupted_ && action_) runNow = action_;
    }
    if (runNow) runNow();
}

bool Interrupts::waitFor(std::chrono::milliseconds d) {
    if (parent_) return parent_->waitFor(d);
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, d, [this] { return interrupted_.load(); });
}

void Interrupts::watch() {
    while (!stop_) {
        if (!os::waitForInterrupt(100)) continue;
        if (interrupted_) {
            static const char kMsg[] = "\ntsptp: interrupted again, leaving at once\n";
            ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
            (void)ignored;
            _exit(130);
        }
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so that waitFor cannot miss it between its test and its sleep.
            interrupted_ = true;
            action = action_;
        }
        changed_.notify_all();
        if (action) action();
        std::lock_guard<std::mutex> lock(mutex_);
        for (Interrupts* child : children_)
            if (child->action_) child->action_();
    }
}

}  // namespace tsptp
