// The object operations: object information with the live-view cache, the image and file reads, live
// view with its larger-frame rule, the image-with-information container and the partial read. Every
// length and offset the camera sends is checked against the block it came in before anything is copied.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "ptpip/operations.h"
#include "ptpip/operations_engine.h"
#include "ptpip/packets.h"
#include "support/log.h"

namespace ts {

using namespace ops;

namespace {

constexpr uint16_t kGetObjectInfo = 0x1008;
constexpr uint16_t kGetObject = 0x1009;
constexpr uint16_t kGetPartialObject = 0x101B;

// ObjectInfo dataset fields: format, compressed size, filename (count byte, then UTF-16 units).
constexpr size_t kInfoFormatAt = 4;
constexpr size_t kInfoSizeAt = 8;
constexpr size_t kInfoNameAt = 52;
constexpr size_t kInfoMinimum = kInfoNameAt + 1;

// The image-with-information container: image offset, image size, ObjectInfo offset.
constexpr size_t kContainerHeader = 12;

uint32_t handleOfKind(uint32_t kind) {
    switch (kind) {
        case kInfoCapturedImage:
            return kObjectCapturedImage;
        case kInfoLiveView:
            return kObjectLiveView;
        case kInfoSetupFile:
            return kObjectSetupFile;
        case kInfoFtpSettingFile:
            return kObjectFtpSettingFile;
        default:
            return 0;
    }
}

PtpipResult readObject(ptpipconnection& c, const Row& row, uint32_t handle, uint8_t** data, uint64_t* size) {
    return runRead(c, row, &handle, 1, data, size, nullptr, nullptr, nullptr);
}

}  // namespace

bool parseObjectInfo(const uint8_t* p, uint64_t n, ObjectInfo* info) {
    if (p == nullptr || n < kInfoMinimum) return false;
    const uint32_t count = p[kInfoNameAt];
    if (n - kInfoMinimum < 2ull * count) return false;
    info->format = ptpip::readU16(p + kInfoFormatAt);
    info->size = ptpip::readU32(p + kInfoSizeAt);
    info->nameLength = count;
    for (uint32_t i = 0; i < count; ++i) info->name[i] = ptpip::readU16(p + kInfoMinimum + 2 * i);
    info->name[count] = 0;
    return true;
}

bool parseImageWithInfo(const uint8_t* p, uint64_t n, ImageWithInfo* out) {
    if (p == nullptr || n < kContainerHeader) return false;
    const uint64_t imageAt = ptpip::readU32(p);
    const uint64_t imageBytes = ptpip::readU32(p + 4);
    const uint64_t infoAt = ptpip::readU32(p + 8);
    // 64-bit sums: an offset and a size near 4 GiB must not wrap into range.
    if (imageAt + imageBytes > n || infoAt > n) return false;
    if (!parseObjectInfo(p + infoAt, n - infoAt, &out->info)) return false;
    out->imageAt = static_cast<uint32_t>(imageAt);
    out->imageBytes = static_cast<uint32_t>(imageBytes);
    return true;
}

PtpipResult getObjectInfo(ptpipconnection& c, uint32_t kind, ObjectInfo* info) {
    ObjectInfo local;
    ObjectInfo* out = info != nullptr ? info : &local;
    if (kind == kInfoLiveView && c.liveViewSize != 0) {
        *out = ObjectInfo{};
        out->size = c.liveViewSize;
        out->format = c.liveViewFormat;
        return PTPIP_OK;
    }
    const uint32_t handle = handleOfKind(kind);
    PtpData data;
    uint64_t size = 0;
    const PtpipResult result =
        c.sendCmdReq(kGetObjectInfo, &handle, 1, data.out(), &size, operationTiming().transactionMs);
    ObjectInfo parsed;
    if (data.get() != nullptr && result != PTPIP_ERR_SEND && result != PTPIP_ERR_DATA &&
        parseObjectInfo(data.get(), size, &parsed)) {
        *out = parsed;
        // Any answer that carried a whole dataset describes the live-view frames, whatever its code.
        if (kind == kInfoLiveView && c.liveViewSize == 0) {
            c.liveViewSize = static_cast<uint32_t>(parsed.size);
            c.liveViewFormat = parsed.format;
        }
        return result;
    }
    LogWrite(c.logTarget(), logcat::kFailure, "Failed to get image info on ptpip");
    return PTPIP_ERR_IMAGE_INFO;
}

PtpipResult getImage(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{kGetObject, kTwoPlaceholders, "get image transaction = [%d]: retcode. [0x%x]."};
    return readObject(c, row, kObjectCapturedImage, data, size);
}

PtpipResult getSetupFile(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{kGetObject, kBusyRule | kTwoPlaceholders,
                         "get setupFile transaction = [%d]: retcode. [0x%x]."};
    return readObject(c, row, kObjectSetupFile, data, size);
}

PtpipResult getFTPTransferSettingFile(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{kGetObject, kBusyRule | kTwoPlaceholders,
                         "get FTPTransferSettingFile transaction = [%d]: retcode. [0x%x]."};
    return readObject(c, row, kObjectFtpSettingFile, data, size);
}

PtpipResult getLiveView(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{kGetObject, kTwoPlaceholders, "get liveview transaction = [%d]: retcode. [0x%x]."};
    const uint32_t handle = kObjectLiveView;
    PtpData own;
    uint8_t** out = data != nullptr ? data : own.out();
    uint64_t received = 0;
    const PtpipResult result =
        c.sendCmdReq(kGetObject, &handle, 1, out, &received, operationTiming().transactionMs);
    if (size != nullptr) *size = received;
    // The size the camera announced raises the cache whatever the result of the transfer.
    if (received > c.liveViewSize) {
        c.liveViewSize = received > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(received);
        return PTPIP_LIVEVIEW_LARGER_FRAME;
    }
    logRow(c, row, handle, result);
    if (result != PTPIP_OK) plat::sleepMs(operationTiming().failurePauseMs);
    return result;
}

PtpipResult getImageAndInfo(ptpipconnection& c, uint8_t** image, uint32_t* imageSize, ObjectInfo* info) {
    if (image == nullptr) return PTPIP_ERR_NO_IMAGE_DATA;  // nowhere to put the image
    const uint32_t handle = kObjectImageWithInfo;
    PtpData data;
    uint64_t size = 0;
    const PtpipResult result =
        c.sendCmdReq(kGetObject, &handle, 1, data.out(), &size, operationTiming().transactionMs);
    if (data.get() == nullptr || result == PTPIP_ERR_SEND || result == PTPIP_ERR_DATA) {
        return PTPIP_ERR_NO_IMAGE_DATA;
    }
    ImageWithInfo parsed;
    if (!parseImageWithInfo(data.get(), size, &parsed)) return PTPIP_ERR_NO_IMAGE_DATA;
    const uint32_t imageBytes = parsed.imageBytes;
    if (imageBytes > 0) {
        // The caller's block stays as it was when it cannot grow; nothing is copied into it then.
        // The block is the host's: it grows on the host's heap.
        void* grown = plat::hostRealloc(*image, imageBytes);
        if (grown == nullptr) return PTPIP_ERR_NO_IMAGE_DATA;
        *image = static_cast<uint8_t*>(grown);
        std::memcpy(*image, data.get() + parsed.imageAt, imageBytes);
    }
    if (imageSize != nullptr) *imageSize = imageBytes;
    if (info != nullptr) *info = parsed.info;
    return result;
}

PtpipResult getPartialObject(ptpipconnection& c, uint32_t offset, uint32_t wanted, uint8_t* buffer,
                             uint64_t* received) {
    const uint32_t params[3] = {kObjectCapturedImage, offset, wanted};
    if (received != nullptr) *received = 0;
    PtpipResult result = PTPIP_OK;
    DataDestination into(c, buffer, wanted);  // a reply that fits lands in the caller's buffer
    for (uint32_t attempt = 0; attempt < kPartialReadAttempts; ++attempt) {
        PtpData data;
        uint64_t size = 0;
        result =
            c.sendCmdReq(kGetPartialObject, params, 3, data.out(), &size, operationTiming().transactionMs);
        if (result == PTPIP_ERR_CANCELLED || result == PTPIP_ERR_DATA) {
            data.reset();
            // Disconnect raises the flag so that a read in progress gives up instead of retrying.
            if (c.partialReadAbort().exchange(false)) return PTPIP_ERR_DATA;
            continue;
        }
        if (into.landed()) {
            if (received != nullptr) *received = size;
        } else if (data.get() != nullptr) {
            if (size <= wanted && buffer != nullptr) {
                std::memcpy(buffer, data.get(), size);
                if (received != nullptr) *received = size;
            } else if (result == PTPIP_OK) {
                result = PTPIP_ERR_DATA;  // more than was asked for: the caller's buffer cannot hold it
            }
        }
        return result;
    }
    return result;
}

}  // namespace ts
