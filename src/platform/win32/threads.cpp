// Threads that can be waited for with a limit: a Windows thread and WaitForSingleObject on its
// handle. A wait that runs out leaves the thread to finish on its own (a later wait still sees its end);
// the thread keeps its shared state alive until it ends, and the handle is closed with the object.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <atomic>

namespace plat {

struct Thread::State {
    std::function<void()> body;
    std::atomic<bool> finished{false};
    HANDLE handle = nullptr;
};

namespace {

void closeHandle(HANDLE& handle) {
    if (handle) {
        ::CloseHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
    // A finished thread is joined (its handle waited on); a running one is let go.
    if (!state_ || !state_->handle) return;
    if (state_->finished.load()) ::WaitForSingleObject(state_->handle, INFINITE);
    closeHandle(state_->handle);
}

bool Thread::start(std::function<void()> body) {
    if (!body) return false;
    if (state_) {
        if (running()) return false;
        if (state_->handle) ::WaitForSingleObject(state_->handle, INFINITE);  // finished: immediate
        closeHandle(state_->handle);
    }
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    // The thread owns one reference to the state for its whole life (x64 has one calling convention,
    // so a plain function serves as the thread routine).
    auto threadMain = [](void* param) -> DWORD {
        auto* own = static_cast<std::shared_ptr<State>*>(param);
        std::shared_ptr<State> st = std::move(*own);
        delete own;
        st->body();
        st->body = nullptr;  // release what the body captured before reporting the end
        st->finished.store(true);
        return 0;
    };
    auto* param = new std::shared_ptr<State>(state);
    HANDLE h = ::CreateThread(nullptr, 0, threadMain, param, 0, nullptr);
    if (!h) {
        delete param;
        return false;
    }
    state->handle = h;
    state_ = std::move(state);
    return true;
}

bool Thread::join(std::uint32_t ms) {
    if (!state_ || !state_->handle) return !state_ || state_->finished.load();
    const DWORD rc = ::WaitForSingleObject(state_->handle, ms == UINT32_MAX ? INFINITE : ms);
    if (rc != WAIT_OBJECT_0) return false;
    closeHandle(state_->handle);
    return true;
}

bool Thread::running() const {
    return state_ && !state_->finished.load();
}

bool Thread::started() const {
    return state_ != nullptr;
}

}  // namespace plat
