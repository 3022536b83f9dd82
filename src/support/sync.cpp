#include "support/sync.h"

namespace ts {

uint32_t XpCriticalSection::Lock() {
    lock_.lock();
    return 0;
}

uint32_t XpCriticalSection::Unlock() {
    lock_.unlock();
    return 0;
}

uint32_t XpCriticalSection::UnsupportedOperation() {
    return vantor_kestrel::ErrNotImplemented;
}

XpSingleLock::XpSingleLock(XpSyncObject* object) : object_(object) {
    if (object_) result_ = object_->Lock();
}

XpSingleLock::~XpSingleLock() {
    if (object_ && result_ == 0) object_->Unlock();
}

}  // namespace ts
