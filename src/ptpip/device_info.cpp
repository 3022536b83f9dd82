// Device information: the reads of the session opening, their caches, and the on-demand operation list.
#include "ptpip/ptpip_connection.h"

#include <cstring>
#include <new>
#include <vector>

#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

// A longer list is cut off here: with 9000 operations, a code at index 8190 or later is not seen,
// and the vendor version is then not asked for.
constexpr uint32_t kVendorScratchCodes = 8190;  // codes searched for the vendor version operation

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetExtDeviceInfo = 0x9202;
constexpr uint16_t kOpGetVendorVersion = 0x9216;

// The cache takes a copy of the dataset; when memory runs out it stays empty and the read fails.
bool keep(std::vector<uint8_t>& cache, const uint8_t* data, uint64_t size) {
    // The bytes stay the caller's, who frees them whether the copy worked or not.
    try {
        cache.assign(data, data + size);
        return true;
    } catch (const std::bad_alloc&) {
        cache.clear();
        return false;
    }
}

}  // namespace

PtpipResult ptpipconnection::getDeviceInfo(const uint8_t** data, uint32_t* size) const {
    if (deviceInfo_.empty()) return PTPIP_ERR_DATA;
    if (data) *data = deviceInfo_.data();
    if (size) *size = static_cast<uint32_t>(deviceInfo_.size());
    return PTPIP_OK;
}

PtpipResult ptpipconnection::getExtDeviceInfo(const uint8_t** data, uint32_t* size) const {
    if (extDeviceInfo_.empty()) return PTPIP_ERR_DATA;
    if (data) *data = extDeviceInfo_.data();
    if (size) *size = static_cast<uint32_t>(extDeviceInfo_.size());
    return PTPIP_OK;
}

PtpipResult ptpipconnection::getExtDeviceInfoVersion(uint32_t* version) const {
    if (version) *version = extDeviceInfoVersion_;
    return PTPIP_OK;
}

uint32_t ptpipconnection::readDeviceInfoAtOpen() {
    const uint32_t param = 0;
    PtpData data;
    uint64_t size = 0;
    const PtpipResult r =
        sendCmdReq(kOpGetDeviceInfo, &param, 1, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    if (r != PTPIP_OK) {
        LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
        return vantor_kestrel::ErrOperationFailed;
    }
    bool offersVersion = false;
    if (data.get()) {
        DeviceInfoView view;
        if (!parseDeviceInfo(data.get(), static_cast<size_t>(size), &view)) {
            LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
            return vantor_kestrel::ErrOperationFailed;
        }
        if (view.vendorExtensionId == 0) {
            LogWrite(log_, kCatDetail, "No extensions are supported.");
            return vantor_kestrel::ErrOperationFailed;
        }
        const uint32_t searched =
            view.operationCount < kVendorScratchCodes ? view.operationCount : kVendorScratchCodes;
        for (uint32_t i = 0; i < searched && !offersVersion; ++i)
            offersVersion = deviceInfoOperation(data.get(), view, i) == kOpGetVendorVersion;
        const bool kept = keep(deviceInfo_, data.get(), size);
        data.reset();
        if (!kept) return vantor_kestrel::ErrOperationFailed;
    }
    if (offersVersion) {
        LogWrite(log_, kCatDetail, "start sendCmdReq on ptpip.");
        uint32_t tid = 0;
        const PtpipResult sent = sendOperationRequest(kOpGetVendorVersion, &param, 1, kDataPhaseNone, &tid);
        LogWrite(log_, detailCat(sent == PTPIP_OK), "send sendCmdReq on ptpip. code %x", kOpGetVendorVersion);
        if (sent == PTPIP_OK) {
            uint32_t resp[kMaxParams] = {};
            uint32_t respCount = 0;
            PtpData back;
            uint64_t backSize = 0;
            const PtpipResult rr =
                receive(tid, back.out(), &backSize, PTPIP_TIMEOUT_DEFAULT_MS, resp, &respCount);
            LogWrite(log_, detailCat(rr == PTPIP_OK), "receive sendCmdReq on ptpip. ret %d", toInt(rr));
            reportNetworkState(rr);
            // The version comes with the response whatever its code; a failure only means none came.
            if (respCount >= 1) vendorProtocolVersion_ = resp[0];
        }
    }
    return 0;
}

PtpipResult ptpipconnection::readExtDeviceInfoAtOpen() {
    const uint32_t params[2] = {300, 1};
    const uint32_t count = vendorProtocolVersion_ >= 310 ? 2 : 1;
    PtpData data;
    uint64_t size = 0;
    const PtpipResult r =
        sendCmdReq(kOpGetExtDeviceInfo, params, count, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    if (data.get() && size) {
        if (size >= 2) extDeviceInfoVersion_ = readU16(data.get());
        if (!keep(extDeviceInfo_, data.get(), size)) return PTPIP_ERR_DATA;
    }
    return r;
}

uint32_t ptpipconnection::readSupportedOperations(uint8_t* block, uint32_t capacity) {
    const uint32_t param = 0;
    PtpData data;
    uint64_t size = 0;
    const PtpipResult r =
        sendCmdReq(kOpGetDeviceInfo, &param, 1, data.out(), &size, PTPIP_TIMEOUT_DEFAULT_MS);
    DeviceInfoView view;
    if (r != PTPIP_OK || (data.get() && !parseDeviceInfo(data.get(), static_cast<size_t>(size), &view))) {
        LogWrite(log_, kCatProgress, "Operation code could not be obtained.");
        return vantor_kestrel::ErrGetFailed;
    }
    if (!data.get()) return 0;
    if (view.vendorExtensionId == 0) {
        LogWrite(log_, kCatDetail, "No extensions are supported.");
        return vantor_kestrel::ErrNoVendorExtension;
    }
    if (block && capacity >= 4) {
        // The count written is the number of codes that fit, so a reader of the block stays inside it.
        const uint32_t fits = (capacity - 4) / 2;
        const uint32_t copied = view.operationCount < fits ? view.operationCount : fits;
        writeU32(block, copied);
        std::memcpy(block + 4, data.get() + view.operationsOffset + 4, 2 * static_cast<size_t>(copied));
    }
    return keep(deviceInfo_, data.get(), size) ? 0 : vantor_kestrel::ErrGetFailed;
}
}  // namespace ts
