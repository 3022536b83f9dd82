// Pieces the transport's own files share: log categories, the staging size, and the event channel
// state that the host thread and the event thread both hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"
#include "ptpip/packet_reader.h"
#include "ptpip/ptpip_connection.h"
#include "support/log.h"

namespace ts {
namespace transport {

constexpr uint32_t kStagingBytes = 4096;

constexpr uint32_t kCatFail = logcat::kFailure;
constexpr uint32_t kCatProgress = logcat::kProgress;
constexpr uint32_t kCatDetail = logcat::kTransport;
constexpr uint32_t kCatTrace = logcat::kPacketTrace;
constexpr uint32_t kCatMilestone = logcat::kProgress | logcat::kLocalTime;

inline uint32_t detailCat(bool ok) {
    return ok ? kCatDetail : kCatDetail | kCatFail;
}
inline uint32_t progressCat(bool ok) {
    return ok ? kCatProgress : kCatProgress | kCatFail;
}

inline long long sinceMs(uint64_t start) {
    return static_cast<long long>(plat::monotonicMs() - start);
}

inline int netErrorCode(plat::NetError e) {
    return static_cast<int>(e);
}

}  // namespace transport

struct ptpipconnection::EventChannel {
    plat::SocketHandle socket;
    std::atomic<bool> stop{false};
    plat::WakeEvent wake;  // signalled with stop, so the event thread's wait ends at once
    ptpip::PacketReader reader{ptpip::kInitRules};  // the channel's framing, from the Init wait on
    std::atomic<bool> probeOutstanding{false};
    std::mutex callbackMutex;
    PtpEventCallback callback = nullptr;
    uint64_t context = 0;

    void setCallback(uint64_t ctx, PtpEventCallback fn) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = fn;
        context = ctx;
    }
    void getCallback(uint64_t* ctx, PtpEventCallback* fn) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        *fn = callback;
        *ctx = context;
    }
};

}  // namespace ts
