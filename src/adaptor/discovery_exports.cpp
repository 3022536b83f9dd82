// The host's discovery entry points: search the networks, describe a known address, and free what
// either returned. Records and blobs are C runtime heap blocks, freed by ReleaseEnum.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "adaptor/record_builder.h"
#include "discovery/ssdp_search.h"
#include "support/parallel.h"
#include "ts_ptp_ip/exports.h"

using vantor_kestrel::CameraObjectInfo;

namespace {

constexpr std::uint16_t kDefaultDescriptionPort = 64321;
// Description fetches at a time: a rig's cameras are described together, while a silent one holds
// only its own slot.
constexpr std::size_t kParallelFetches = 16;

void freeBlob(CameraObjectInfo& record) {
    std::free(record.blob);
    record.blob = nullptr;
}

// The search and the records' build; *blockOut and *countOut say what to free if it runs out of memory.
int32_t enumerate(CameraObjectInfo** records, uint8_t waitSeconds, uint8_t allAdapters, uint32_t logMask,
                  CameraObjectInfo** blockOut, std::size_t* countOut) {
    ts::DiscoveryContext ctx(logMask);
    if (ts::searchCameras(ctx, waitSeconds, allAdapters != 0) == -1) return -1;
    const std::size_t n = ctx.size();
    if (n == 0) return 0;

    auto* block = static_cast<CameraObjectInfo*>(std::calloc(n, sizeof(CameraObjectInfo)));
    if (block == nullptr) return 0;
    *records = block;
    *blockOut = block;
    *countOut = n;

    // Each responder's record is built in its own slot, several cameras at a time; then the built ones
    // close up in the responders' order, and the slots of those that failed are cleared.
    std::vector<char> built(n, 0);
    ts::runBounded(n, kParallelFetches, [&](std::size_t i) {
        const ts::SsdpResponder* r = ctx.at(i);
        built[i] = ts::adaptor::buildCameraRecord(&block[i], r->ipAddress, r->location.c_str(),
                                                  kDefaultDescriptionPort);
    });
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!built[i]) {
            freeBlob(block[i]);
            std::memset(static_cast<void*>(&block[i]), 0, sizeof(CameraObjectInfo));
            continue;
        }
        if (k != i) {
            std::memcpy(static_cast<void*>(&block[k]), &block[i], sizeof(CameraObjectInfo));
            std::memset(static_cast<void*>(&block[i]), 0, sizeof(CameraObjectInfo));
        }
        ++k;
    }
    if (k == n) return static_cast<int32_t>(n);
    if (k > 0) {
        void* shrunk = std::realloc(block, k * sizeof(CameraObjectInfo));
        if (shrunk != nullptr) {
            *records = static_cast<CameraObjectInfo*>(shrunk);
            return static_cast<int32_t>(k);
        }
    }
    for (std::size_t i = 0; i < n; ++i) freeBlob(block[i]);
    std::free(block);
    *records = nullptr;
    return 0;
}

}  // namespace

extern "C" {

TS_EXPORT int32_t EnumCameraObjects(CameraObjectInfo** records, uint8_t waitSeconds, uint8_t allAdapters,
                                    uint32_t logMask) {
    // Without a place for the answer there is nothing to hand back.
    if (records == nullptr) return -1;
    // Out of memory anywhere on the way, the host gets no records rather than an exception.
    CameraObjectInfo* block = nullptr;
    std::size_t n = 0;
    try {
        return enumerate(records, waitSeconds, allAdapters, logMask, &block, &n);
    } catch (const std::bad_alloc&) {
        if (block != nullptr) {
            for (std::size_t i = 0; i < n; ++i) freeBlob(block[i]);
            std::free(block);
            *records = nullptr;
        }
        return 0;
    }
}

TS_EXPORT bool ReleaseEnum(CameraObjectInfo* records, uint32_t count) {
    if (records == nullptr) return true;
    for (uint32_t i = 0; i < count; ++i) freeBlob(records[i]);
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
    if (!ts::adaptor::buildCameraRecord(record, ip, url, port)) {
        std::free(record);
        return nullptr;
    }
    return record;
}

}  // extern "C"
