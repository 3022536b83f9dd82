// The host's discovery entry points: search the networks, describe a known address, and free what
// either returned. Records and blobs are C runtime heap blocks, freed by ReleaseEnum.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "adaptor/record_builder.h"
#include "discovery/ssdp_search.h"
#include "support/parallel.h"
#include "ts_ptp_ip/exports.h"

using vantor_kestrel::CameraObjectInfo;

namespace {

constexpr std::uint16_t kDefaultDescriptionPort = 64321;
// Description fetches at a time: a rig's cameras are described together, while a silent one holds
// only its own thread.
constexpr std::size_t kParallelFetches = 16;

// Clearing the pointer lets a slot be reused or swept again without a second free of the same
// blob.
void freeBlob(CameraObjectInfo& record) {
    std::free(record.blob);
    record.blob = nullptr;
}

// One responder's record, built on a thread of the pool while the search goes on.
struct Slot {
    CameraObjectInfo record{};
    bool built = false;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { freeBlob(record); }  // a blob not handed to the host
};

// The search and the records' build; each responder's description is fetched as soon as the search
// accepts it, while the search listens on. The records come in the responders' order.
int32_t enumerate(CameraObjectInfo** records, uint8_t waitSeconds, uint8_t allAdapters, uint32_t logMask) {
    ts::DiscoveryContext ctx(logMask);
    std::deque<Slot> slots;  // grows at the back only, so a slot stays where its fetch writes
    // Declared after the slots: on every way out its fetches have ended before the slots go.
    ts::BoundedPool pool(kParallelFetches);
    ctx.onAdded([&](const ts::SsdpResponder& r) {
        Slot* slot = &slots.emplace_back();
        pool.submit([slot, ip = r.ipAddress, url = r.location] {
            slot->built =
                ts::adaptor::buildCameraRecord(&slot->record, ip, url.c_str(), kDefaultDescriptionPort);
        });
    });
    const int searched = ts::searchCameras(ctx, waitSeconds, allAdapters != 0);
    pool.finish();
    if (searched == -1) return -1;
    if (slots.empty()) return 0;

    std::size_t k = 0;
    for (const Slot& slot : slots) k += slot.built ? 1 : 0;
    if (k == 0) {
        *records = nullptr;
        return 0;
    }
    auto* block = static_cast<CameraObjectInfo*>(std::calloc(k, sizeof(CameraObjectInfo)));
    if (block == nullptr) return 0;
    std::size_t i = 0;
    for (Slot& slot : slots) {
        if (!slot.built) continue;
        std::memcpy(static_cast<void*>(&block[i++]), &slot.record, sizeof(CameraObjectInfo));
        slot.record.blob = nullptr;  // the host's now
    }
    *records = block;
    return static_cast<int32_t>(k);
}

}  // namespace

extern "C" {

TS_EXPORT int32_t EnumCameraObjects(CameraObjectInfo** records, uint8_t waitSeconds, uint8_t allAdapters,
                                    uint32_t logMask) {
    // Without a place for the answer there is nothing to hand back.
    if (records == nullptr) return -1;
    // Out of memory anywhere on the way, the host gets no records rather than an exception; the
    // records built so far go with their slots.
    try {
        return enumerate(records, waitSeconds, allAdapters, logMask);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

TS_EXPORT bool ReleaseEnum(CameraObjectInfo* records, uint32_t count) {
    if (records == nullptr) return true;
    for (uint32_t i = 0; i < count; ++i) freeBlob(records[i]);
    // The blobs go first, because their pointers are stored inside this block.
    std::free(records);
    return true;
}

TS_EXPORT CameraObjectInfo* GetCameraObjectInfofromDetector(const uint8_t* address, uint32_t connectionType) {
    if (connectionType != vantor_kestrel::kConnectionTypeIp || address == nullptr) return nullptr;
    uint32_t ip = 0;
    uint16_t port = 0;
    std::memcpy(&ip, address, 4);
    std::memcpy(&port, address + 4, 2);
    char url[512];
    std::snprintf(url, sizeof url, "http://%d.%d.%d.%d:%d/dd.xml", static_cast<int>(ip & 0xFF),
                  static_cast<int>((ip >> 8) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                  static_cast<int>((ip >> 24) & 0xFF), static_cast<int>(port));
    auto* record = static_cast<CameraObjectInfo*>(std::calloc(1, sizeof(CameraObjectInfo)));
    if (record == nullptr) return nullptr;
    // Freeing the record alone is enough here: a failed build returns before any blob is stored.
    if (!ts::adaptor::buildCameraRecord(record, ip, url, port)) {
        std::free(record);
        return nullptr;
    }
    return record;
}

}  // extern "C"
