// The recursive lock: a std::recursive_mutex.
#include <mutex>

#include "platform/platform.h"

namespace plat {

struct RecursiveLock::Impl {
    std::recursive_mutex mutex;
};

RecursiveLock::RecursiveLock() : impl_(new Impl) {}
// Defined here, where Impl is complete, because the unique_ptr must see the whole type to delete
// it.
RecursiveLock::~RecursiveLock() = default;
void RecursiveLock::lock() {
    impl_->mutex.lock();
}
void RecursiveLock::unlock() {
    impl_->mutex.unlock();
}

}  // namespace plat
