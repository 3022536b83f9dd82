// The recursive lock: a Windows critical section (recursive for its owning thread).
#include "platform/platform.h"
#include "platform/win32/winsock.h"

namespace plat {

struct RecursiveLock::Impl {
    CRITICAL_SECTION section;
};

RecursiveLock::RecursiveLock() : impl_(new Impl) {
    ::InitializeCriticalSection(&impl_->section);
}
RecursiveLock::~RecursiveLock() {
    ::DeleteCriticalSection(&impl_->section);
}
void RecursiveLock::lock() {
    ::EnterCriticalSection(&impl_->section);
}
void RecursiveLock::unlock() {
    ::LeaveCriticalSection(&impl_->section);
}

}  // namespace plat
