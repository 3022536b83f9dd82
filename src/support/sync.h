// Lock interface, a recursive critical section and a scoped lock over either.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "ts_ptp_ip/result_codes.h"

namespace ts {

class XpSyncObject {
  public:
    virtual uint32_t Lock() = 0;    // 0 on success
    virtual uint32_t Unlock() = 0;  // 0
    virtual uint32_t UnsupportedOperation() = 0;
    virtual ~XpSyncObject() = default;
};

// Recursive for its owning thread: the same thread may lock again and must unlock as often.
class XpCriticalSection : public XpSyncObject {
  public:
    XpCriticalSection() = default;
    XpCriticalSection(const XpCriticalSection&) = delete;
    XpCriticalSection& operator=(const XpCriticalSection&) = delete;
    ~XpCriticalSection() override = default;

    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t UnsupportedOperation() override;  // ErrNotImplemented

  private:
    plat::RecursiveLock lock_;
};

// Locks the object (if any) for its lifetime; unlocks only when the lock succeeded.
class XpSingleLock {
  public:
    explicit XpSingleLock(XpSyncObject* object);
    virtual ~XpSingleLock();
    XpSingleLock(const XpSingleLock&) = delete;
    XpSingleLock& operator=(const XpSingleLock&) = delete;

    uint64_t result() const { return result_; }

  private:
    XpSyncObject* object_;  // not owned, may be null
    uint64_t result_ = 0;
};

}  // namespace ts
