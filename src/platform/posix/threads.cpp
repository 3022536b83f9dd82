// Threads that can be waited for with a limit: a finished flag under a mutex, then join; when the wait
// runs out the thread is detached and keeps its shared state alive until it ends.
#include "platform/platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace plat {

struct Thread::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::thread thread;
};

Thread::Thread() = default;

Thread::~Thread() {
    if (!state_ || !state_->thread.joinable()) return;
    bool finished;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        finished = state_->finished;
    }
    if (finished)
        state_->thread.join();
    else
        state_->thread.detach();
}

bool Thread::start(std::function<void()> body) {
    if (!body) return false;
    if (state_) {
        if (running()) return false;
        if (state_->thread.joinable()) state_->thread.join();  // finished: joining is immediate
    }
    auto state = std::make_shared<State>();
    try {
        state->thread = std::thread([state, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // release what the body captured before reporting the end
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

bool Thread::join(std::uint32_t ms) {
    if (!state_) return true;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (ms == UINT32_MAX)
            state_->cv.wait(lock, [&] { return state_->finished; });
        else
            state_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->finished; });
        if (!state_->finished) {
            if (state_->thread.joinable()) state_->thread.detach();
            return false;
        }
    }
    if (state_->thread.joinable()) state_->thread.join();
    return true;
}

bool Thread::running() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->finished;
}

bool Thread::started() const {
    return state_ != nullptr;
}

}  // namespace plat
