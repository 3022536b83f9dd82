// Ctrl-C for a program whose threads the adaptor and the emulator own: SIGINT and SIGTERM are blocked in
// every thread and taken by one watcher thread, which runs the cancel action of the moment. A second
// Ctrl-C leaves at once, so the program can never hang on a stuck camera.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tsptp {

class Interrupts {
  public:
    // Call first in main, before any thread exists, so that every thread inherits the mask.
    static void blockSignals();

    Interrupts();
    // One camera's share of the parent when several run at once: no watcher of its own, interrupted
    // with the parent, and its cancel action runs beside the parent's and every other child's.
    explicit Interrupts(Interrupts& parent);
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    bool interrupted() const { return parent_ ? parent_->interrupted() : interrupted_.load(); }
    // Runs on the watcher thread at the first signal (and at once when one already came).
    void setCancelAction(std::function<void()> action);
    void clearCancelAction() { setCancelAction({}); }
    // Sleeps up to d; true when interrupted.
    bool waitFor(std::chrono::milliseconds d);

  private:
    void watch();

    Interrupts* parent_ = nullptr;
    std::vector<Interrupts*> children_;  // the parent's, under its mutex
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> action_;
    std::thread watcher_;
};

}  // namespace tsptp
