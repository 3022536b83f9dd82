// The operation slots: each calls one operation of the catalogue, copies what came back into the host's
// buffer under the host's size rules, releases the received block and maps the transport result onto a
// host result code. Camera data decides how much is copied, so every copy is checked against both the
// block received and the host's capacity first.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "device/device_connection_ptp.h"
#include "device/slot_table.h"
#include "platform/platform.h"
#include "ptpip/operations.h"
#include "support/log.h"
#include "ts_ptp_ip/result_codes.h"

namespace vantor_kestrel {

namespace {

using ts::PtpData;

// A data-out phase the host announces but gives no bytes for cannot be sent.
bool missingData(const void* data, uint64_t size) {
    // Null with size 0 passes: the operation then runs with an empty data phase. Null with a size
    // would make the transport read from address 0, so slots test this before they call the
    // operation.
    return data == nullptr && size != 0;
}

// The slots that send the host's bytes: nothing is sent for bytes announced but not given.
template <SlotId id, class Op>
uint32_t writeSlot(const void* data, uint64_t size, Op op) {
    constexpr const SlotDescriptor& row = kSlotTable[id];
    static_assert(row.size == SizeRule::NoData, "a write hands no data back");
    if (missingData(data, size)) return row.fallback;
    return slotResult(row, op());
}

// The Buffer rule: the size reaches the host even when the data then does not fit its buffer.
uint32_t getResult(const SlotDescriptor& row, ts::PtpipResult r, const PtpData& block, uint64_t size,
                   uint64_t capacity, void* buffer, uint64_t* sizeOut, bool landed = false) {
    if (sizeOut && size != 0) *sizeOut = size;
    if (r != ts::PTPIP_OK) return slotFailure(row, r);
    if (size > capacity) return ErrGetFailed;
    if (size != 0 && !landed) {
        if (!buffer || !block.get()) return ErrGetFailed;
        std::memcpy(buffer, block.get(), size);
    }
    return ErrNone;
}

// One read under the Buffer rule; direct: a phase that fits goes straight into the host's buffer.
template <SlotId id, class Op>
uint32_t readSlot(ts::ptpipconnection& transport, uint64_t capacity, void* buffer, uint64_t* sizeOut,
                  bool direct, Op op) {
    constexpr const SlotDescriptor& row = kSlotTable[id];
    static_assert(row.size == SizeRule::Buffer, "this read follows the Buffer rule");
    PtpData block;
    uint64_t size = 0;
    ts::DataDestination into(transport, direct ? buffer : nullptr, direct ? capacity : 0);
    const ts::PtpipResult r = op(block.out(), &size);
    return getResult(row, r, block, size, capacity, buffer, sizeOut, direct && into.landed());
}

// Uploads send a private copy of the host's bytes; without memory for it the upload fails.
template <SlotId id, class Op>
uint32_t uploadCopy(const uint8_t* data, uint32_t size, Op op) {
    constexpr const SlotDescriptor& row = kSlotTable[id];
    static_assert(row.size == SizeRule::NoData, "an upload hands no data back");
    if (missingData(data, size)) return row.fallback;
    std::vector<uint8_t> copy;
    try {
        copy.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        return row.fallback;
    }
    return slotResult(row, op(copy.data(), copy.size()));
}

// Value size of the data types of slots 8 and 10.
uint32_t valueSize(uint32_t dataType) {
    // Codes 1 to 4 and 0x1001 to 0x1004 pair up on the sizes 1, 2, 4 and 8. Any other code gives
    // 0, and the slot still calls its operation, with no value bytes. The result must never exceed
    // 8, the size of the array the callers pass along with it.
    switch (dataType) {
        case 1:
        case 0x1001:
            return 1;
        case 2:
        case 0x1002:
            return 2;
        case 3:
        case 0x1003:
            return 4;
        case 4:
        case 0x1004:
            return 8;
        default:
            return 0;
    }
}

// Slots 8 and 10: the value's lowest bytes in memory order, as many as its data type has (a 1-byte type
// sends the low byte).
template <SlotId id, class Op>
uint32_t sendValue(uint64_t value, uint32_t dataType, Op op) {
    constexpr const SlotDescriptor& row = kSlotTable[id];
    static_assert(row.size == SizeRule::NoData, "a value send hands no data back");
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof(bytes));
    return slotResult(row, op(bytes, valueSize(dataType)));
}

// Shared by the info slots and GetImageAndInfo. The name is cut to the record's capacity and no
// terminator is written, so a reader has to go by nameLength.
void fillInfoRecord(ImageInfoRecord* record, const ts::ObjectInfo& info) {
    uint32_t n = info.nameLength > kImageInfoMaxName ? kImageInfoMaxName : info.nameLength;
    // The length field is one byte, so kImageInfoMaxName must stay at 255 or below for this cast
    // to keep the value.
    record->nameLength = static_cast<uint8_t>(n);
    // The length counts UTF-16 units, not bytes: a name of 12 units copies 24 bytes.
    std::memcpy(record->name, info.name, n * sizeof(char16_t));
    record->objectFormat = info.format;
    // The record has 32 bits for the size; a larger value would keep its low 32 bits only.
    record->objectSize = static_cast<uint32_t>(info.size);
}

// Slots 26-28: the handle-sized reads whose size out is an i32.
uint32_t objectListResult(ts::PtpipResult r, const PtpData& block, uint32_t size, uint64_t capacity,
                          void* buffer, int32_t* sizeOut) {
    if (sizeOut && size != 0) *sizeOut = static_cast<int32_t>(size);
    if (r != ts::PTPIP_OK || size < 1 || size > capacity || !buffer || !block.get()) return ErrGetFailed;
    std::memcpy(buffer, block.get(), size);
    return ErrNone;
}

// Shared by GetImage and GetImagePart, so this text in a log does not say which of the two slots
// was called.
const char kImageArgsLog[] = "Set the invalid args when get image on device connection.";
const char kImageFailedLog[] = "Failed to get image on device connection.";
// Logged both for the setup file and for the FTP transfer setting file, so the text alone does not
// tell the two apart.
const char kSetupInfoLog[] = "Failed to get setup file info on device connection.";

}  // namespace

// --- properties and control commands ------------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetProperty(uint32_t* params, uint32_t paramCount, uint32_t capacity,
                                          uint8_t* buffer) {
    // The block holds what the operation received and is released when the slot returns, on the
    // error paths too. Whatever the host is to keep must be copied out before that.
    PtpData block;
    uint64_t size = 0;
    if (ts::getProperty(transport_, params, paramCount, block.out(), &size) != ts::PTPIP_OK)
        return ErrGetFailed;
    // Too small a buffer is not an error here: the host reads nothing and asks again.
    if (size > capacity || size == 0) return ErrNone;
    // Reached only with bytes that fit, so a missing buffer is a real error here. A null buffer
    // with capacity 0 has already returned ErrNone above.
    if (!buffer || !block.get()) return ErrGetFailed;
    std::memcpy(buffer, block.get(), size);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::SetProperty(uint32_t* params, uint32_t paramCount, uint32_t dataType, ...) {
    va_list args;
    va_start(args, dataType);
    const uint64_t value = va_arg(args, uint64_t);
    va_end(args);
    return sendValue<kSlotSetProperty>(value, dataType, [&](const uint8_t* bytes, uint32_t n) {
        return ts::setProperty(transport_, params, paramCount, bytes, n);
    });
}

uint32_t DeviceConnectionPTP::SetPropertyData(uint32_t* params, uint32_t paramCount, uint32_t size,
                                              void* data) {
    return writeSlot<kSlotSetPropertyData>(
        data, size, [&] { return ts::setProperty(transport_, params, paramCount, data, size); });
}

uint32_t DeviceConnectionPTP::SendControlCommand(uint32_t* params, uint32_t paramCount, uint32_t dataType,
                                                 ...) {
    va_list args;
    va_start(args, dataType);
    const uint64_t value = va_arg(args, uint64_t);
    va_end(args);
    return sendValue<kSlotSendControlCommand>(value, dataType, [&](const uint8_t* bytes, uint32_t n) {
        return ts::sendControlCommand(transport_, params, paramCount, bytes, n);
    });
}

uint32_t DeviceConnectionPTP::SendControlCommandData(uint32_t* params, uint32_t paramCount, uint32_t size,
                                                     void* data) {
    return writeSlot<kSlotSendControlCommandData>(
        data, size, [&] { return ts::sendControlCommand(transport_, params, paramCount, data, size); });
}

// --- FTP names, still images, live view ---------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetFtpDisplayNameList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    PtpData block;
    uint64_t size = 0;
    ts::PtpipResult r = ts::getFtpDisplayNameList(transport_, block.out(), &size);
    if (r != ts::PTPIP_OK || size > capacity) return ErrGetFailed;
    if (size != 0) {
        if (!buffer || !block.get()) return ErrGetFailed;
        std::memcpy(buffer, block.get(), size);
    }
    if (sizeOut) *sizeOut = size;
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetImageInfo(ImageInfoRecord** info) {
    // The host passes the address of its record pointer. The record is filled in place and not
    // allocated here, so both levels must be set.
    if (!info || !*info) return ErrInvalidArgument;
    ts::ObjectInfo object;
    // The info slots share this one operation and differ in the selector that names the object
    // asked about.
    if (ts::getObjectInfo(transport_, ts::kInfoCapturedImage, &object) != ts::PTPIP_OK) {
        ts::LogWrite(&log_, ts::logcat::kFailure, "Failed to get image info on device connection.");
        return ErrCommandFailed;
    }
    fillInfoRecord(*info, object);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetImage(DataRecord* record) {
    if (!record) {
        ts::LogWrite(&log_, ts::logcat::kFailure, kImageArgsLog);
        return ErrInvalidArgument;
    }
    PtpData block;
    uint64_t size = 0;
    // Only an image of exactly the record's size is taken, so any other leaves the buffer as it was.
    ts::DataDestination into(transport_, record->data, record->size, true);
    ts::PtpipResult r = ts::getImage(transport_, block.out(), &size);
    const bool landed = into.landed();
    bool whole =
        r == ts::PTPIP_OK && size == record->size && (size == 0 || (record->data && (landed || block.get())));
    if (!whole) {
        record->size = 0;
        ts::LogWrite(&log_, ts::logcat::kFailure, kImageFailedLog);
        return ErrImage;
    }
    if (size != 0 && !landed) std::memcpy(record->data, block.get(), size);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetImageAndInfo(DataRecord* record, ImageInfoRecord** info) {
    if (!record) return ErrInvalidArgument;
    ts::ObjectInfo object;
    uint32_t imageSize = 0;
    ts::PtpipResult r = ts::getImageAndInfo(transport_, &record->data, &imageSize, &object);
    if (r != ts::PTPIP_OK) {
        // The block is the host's malloc'ed one, possibly grown: free it rather than lose it.
        plat::hostFree(record->data);
        record->data = nullptr;
        record->size = 0;
        return ErrImage;
    }
    record->size = imageSize;
    if (info && *info) {
        fillInfoRecord(*info, object);
        // The size beside the name is that of the image the record now holds, not the dataset's claim.
        (*info)->objectSize = imageSize;
    }
    return ErrNone;
}

void DeviceConnectionPTP::ReleaseImageData(DataRecord* record) {
    // Frees with the host's heap function, the one GetImageAndInfo uses on its failure path, so
    // record->data must come from that heap. The pointer is cleared to make a repeated call
    // harmless to the freed block; record->size keeps its old value.
    if (!record) return;
    plat::hostFree(record->data);
    record->data = nullptr;
}

uint32_t DeviceConnectionPTP::GetImagePart(DataRecord* record) {
    if (!record || (!record->data && record->size != 0)) {
        ts::LogWrite(&log_, ts::logcat::kFailure, kImageArgsLog);
        return ErrInvalidArgument;
    }
    uint64_t received = 0;
    ts::PtpipResult r = ts::getPartialObject(transport_, record->code, record->size, record->data, &received);
    if (r == ts::PTPIP_OK && received != 0) {
        // A camera may answer with fewer bytes than asked: say how many are valid.
        record->size = static_cast<uint32_t>(received);
        return ErrNone;
    }
    record->size = 0;
    ts::LogWrite(
        &log_, ts::logcat::kFailure,
        r != ts::PTPIP_OK ? kImageFailedLog : "Failed to get image and data is null on device connection.");
    return ErrImage;
}

namespace {

// The data pointer stays, since the buffer belongs to the host. The size field also served as the
// capacity, so the host has to set it again before it reuses the record.
void clearSizes(SizedDataRecord* record) {
    record->size = 0;
    record->receivedSize = 0;
}

// Copies a received block into a sized record whose size is its capacity on entry.
uint32_t copyToSizedRecord(SizedDataRecord* record, const PtpData& block, uint64_t size, bool landed) {
    // The record keeps its sizes in this case, so its capacity survives, but the host is not told
    // how many bytes were needed.
    if (size > record->size) return ErrOperationFailed;
    if (size != 0 && !landed) {
        if (!record->data || !block.get()) return ErrOperationFailed;
        std::memcpy(record->data, block.get(), size);
    }
    // From here on size no longer holds the capacity. A buffer of 1000000 bytes that received
    // 40000 now says 40000 in both fields, and a next call without resetting size would accept at
    // most 40000.
    record->size = static_cast<uint32_t>(size);
    record->receivedSize = static_cast<uint32_t>(size);
    return ErrNone;
}

}  // namespace

uint32_t DeviceConnectionPTP::GetLiveViewImageSize() {
    ts::ObjectInfo object;
    // The return value is a size and not a result code, so a failure and an empty live view both
    // give 0.
    if (ts::getObjectInfo(transport_, ts::kInfoLiveView, &object) != ts::PTPIP_OK) return 0;
    return static_cast<uint32_t>(object.size);
}

uint32_t DeviceConnectionPTP::GetLiveView(SizedDataRecord* record) {
    if (!record) return ErrInvalidArgument;
    PtpData block;
    uint64_t size = 0;
    ts::DataDestination into(transport_, record->data, record->size);
    ts::PtpipResult r = ts::getLiveView(transport_, block.out(), &size);
    const SlotDescriptor& row = slotRow(kSlotGetLiveView);
    if (row.passed.contains(r)) return slotFailure(row, r);
    if (r != ts::PTPIP_OK) {
        clearSizes(record);
        return row.fallback;
    }
    return copyToSizedRecord(record, block, size, into.landed());
}

// --- session settings -------------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::SetSdkOsInfo(uint8_t* data) {
    constexpr uint32_t kSdkOsInfoBytes = 38;
    return writeSlot<kSlotSetSdkOsInfo>(data, kSdkOsInfoBytes,
                                        [&] { return ts::setSdkOsInfo(transport_, data, kSdkOsInfoBytes); });
}

uint32_t DeviceConnectionPTP::SetContentsTransferMode(uint32_t mode) {
    return slotResult(slotRow(kSlotSetContentsTransferMode),
                      ts::setContentsTransferMode(transport_, mode, mode == 0 ? 1 : 0));
}

// --- storage and objects ----------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetStorageIDs(uint32_t capacity, uint8_t* buffer) {
    PtpData block;
    uint32_t size = 0;
    ts::PtpipResult r = ts::getStorageIDs(transport_, block.out(), &size);
    if (r != ts::PTPIP_OK || size == 0 || size > capacity || !buffer || !block.get()) return ErrGetFailed;
    std::memcpy(buffer, block.get(), size);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetObjectHandles(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity,
                                               void* buffer, int32_t* sizeOut) {
    PtpData block;
    uint32_t size = 0;
    ts::PtpipResult r = ts::getObjectHandles(transport_, a, b, c, block.out(), &size);
    return objectListResult(r, block, size, capacity, buffer, sizeOut);
}

uint32_t DeviceConnectionPTP::GetObjectPropValue(uint32_t handle, uint32_t property, int32_t capacity,
                                                 void* buffer, int32_t* sizeOut) {
    PtpData block;
    uint32_t size = 0;
    ts::PtpipResult r = ts::getObjectPropValue(transport_, handle, property, block.out(), &size);
    return objectListResult(r, block, size, capacity < 0 ? 0 : static_cast<uint64_t>(capacity), buffer,
                            sizeOut);
}

uint32_t DeviceConnectionPTP::GetObjectPropList(uint32_t* params, uint32_t paramCount, uint32_t capacity,
                                                void* buffer, int32_t* sizeOut) {
    PtpData block;
    uint32_t size = 0;
    ts::PtpipResult r = ts::getObjectPropList(transport_, params, paramCount, block.out(), &size);
    return objectListResult(r, block, size, capacity, buffer, sizeOut);
}

uint32_t DeviceConnectionPTP::GetContentsBody(uint32_t handle, uint64_t offset, uint32_t size, void* buffer,
                                              uint32_t* received) {
    PtpData block;
    uint32_t n = 0;
    ts::DataDestination into(transport_, buffer, size);
    ts::PtpipResult r = ts::getContentsBody(transport_, handle, static_cast<uint32_t>(offset),
                                            static_cast<uint32_t>(offset >> 32), size, block.out(), &n);
    // The buffer holds the bytes asked for; a camera sending more does not get them copied.
    if (r != ts::PTPIP_OK || n > size) return ErrGetFailed;
    if (n != 0 && !into.landed()) {
        if (!buffer || !block.get()) return ErrGetFailed;
        std::memcpy(buffer, block.get(), n);
    }
    if (received) *received = n;
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetThumbnail(uint32_t handle, uint16_t kind, SizedDataRecord* record) {
    if (!record) return ErrGetFailed;
    PtpData block;
    uint32_t size = 0;
    ts::DataDestination into(transport_, record->data, record->size);
    ts::PtpipResult r = ts::getThumbnail(transport_, handle, kind, block.out(), &size);
    const bool landed = into.landed();
    if (r != ts::PTPIP_OK || size == 0 || size > record->size || !record->data || !(landed || block.get())) {
        return ErrGetFailed;
    }
    if (!landed) std::memcpy(record->data, block.get(), size);
    record->receivedSize = size;
    return ErrNone;
}

// --- setup file and uploads -------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetSetupFileInfo(ImageInfoRecord** info) {
    if (!info || !*info) return ErrInvalidArgument;
    ts::ObjectInfo object;
    if (ts::getObjectInfo(transport_, ts::kInfoSetupFile, &object) != ts::PTPIP_OK) {
        ts::LogWrite(&log_, ts::logcat::kFailure, kSetupInfoLog);
        return ErrCommandFailed;
    }
    fillInfoRecord(*info, object);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetSetupFile(SizedDataRecord* record) {
    if (!record) return ErrInvalidArgument;
    PtpData block;
    uint64_t size = 0;
    ts::DataDestination into(transport_, record->data, record->size);
    ts::PtpipResult r = ts::getSetupFile(transport_, block.out(), &size);
    const SlotDescriptor& row = slotRow(kSlotGetSetupFile);
    if (row.passed.contains(r)) return slotFailure(row, r);
    if (r != ts::PTPIP_OK) {
        clearSizes(record);
        return row.fallback;
    }
    return copyToSizedRecord(record, block, size, into.landed());
}

uint32_t DeviceConnectionPTP::SetSetupFile(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetSetupFile>(data, size, [&] { return ts::setSetupFile(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::SetUploadData(uint32_t code, uint8_t* data, uint32_t size) {
    return uploadCopy<kSlotSetUploadData>(data, size, [&](const uint8_t* copy, size_t n) {
        return ts::setUploadData(transport_, code, copy, n);
    });
}

uint32_t DeviceConnectionPTP::ControlUploadData(uint32_t code, uint8_t* data, uint32_t size) {
    return uploadCopy<kSlotControlUploadData>(data, size, [&](const uint8_t* copy, size_t n) {
        return ts::setControlUploadData(transport_, code, copy, n);
    });
}

uint32_t DeviceConnectionPTP::GetDisplayStringList(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                                   uint64_t* sizeOut) {
    return readSlot<kSlotGetDisplayStringList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getDisplayStringList(transport_, kind, d, s); });
}

uint32_t DeviceConnectionPTP::GetLensInformation(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                                 uint64_t* sizeOut) {
    return readSlot<kSlotGetLensInformation>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getLensInformation(transport_, kind, d, s); });
}

uint32_t DeviceConnectionPTP::GetOperationResultsSupported(uint8_t* buffer, uint32_t* sizeOut) {
    // The host's buffer for this slot is 16384 bytes by the interface (it passes no capacity), so a longer
    // list fails instead of running past it.
    constexpr uint64_t kCapacity = 16384;
    PtpData block;
    uint64_t size = 0;
    ts::PtpipResult r = ts::getOperationResultsSupported(transport_, block.out(), &size);
    const SlotDescriptor& row = slotRow(kSlotGetOperationResultsSupported);
    if (row.passed.contains(r)) return slotFailure(row, r);
    if (r != ts::PTPIP_OK) {
        if (sizeOut) *sizeOut = 0;
        return row.fallback;
    }
    if (size > kCapacity) return ErrOperationFailed;
    if (buffer) {
        if (size != 0 && block.get()) std::memcpy(buffer, block.get(), size);
        if (sizeOut) *sizeOut = static_cast<uint32_t>(size);
    }
    return ErrNone;
}

// --- FTP settings and jobs --------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetFTPTransferSettingFileInfo(ImageInfoRecord** info) {
    if (!info || !*info) return ErrInvalidArgument;
    ts::ObjectInfo object;
    ts::PtpipResult r = ts::getObjectInfo(transport_, ts::kInfoFtpSettingFile, &object);
    if (r != ts::PTPIP_OK) {
        ts::LogWrite(&log_, ts::logcat::kFailure, kSetupInfoLog);
        return slotFailure(slotRow(kSlotGetFTPTransferSettingFileInfo), r);
    }
    fillInfoRecord(*info, object);
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetFTPTransferSettingFile(SizedDataRecord* record) {
    if (!record) return ErrInvalidArgument;
    PtpData block;
    uint64_t size = 0;
    ts::DataDestination into(transport_, record->data, record->size);
    ts::PtpipResult r = ts::getFTPTransferSettingFile(transport_, block.out(), &size);
    if (r != ts::PTPIP_OK) {
        clearSizes(record);
        return slotFailure(slotRow(kSlotGetFTPTransferSettingFile), r);
    }
    return copyToSizedRecord(record, block, size, into.landed());
}

uint32_t DeviceConnectionPTP::SetFTPTransferSettingFile(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetFTPTransferSettingFile>(
        data, size, [&] { return ts::setFTPTransferSettingFile(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::SetFTPSettingFilePassword(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetFTPSettingFilePassword>(
        data, size, [&] { return ts::setFTPSettingFilePassword(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::GetFTPSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetFTPSettingList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getFTPSettingList(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::SetFTPSettingList(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetFTPSettingList>(data, size,
                                             [&] { return ts::setFTPSettingList(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::GetFTPJobList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetFTPJobList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getFTPJobList(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::SetFTPJobList(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetFTPJobList>(data, size,
                                         [&] { return ts::setFTPJobList(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::DeleteSuspendResumeFTPJobList(uint32_t a, uint32_t b, void* data,
                                                            uint32_t size) {
    return writeSlot<kSlotDeleteSuspendResumeFTPJobList>(
        data, size, [&] { return ts::deleteSuspendResumeFTPJobList(transport_, a, b, data, size); });
}

uint32_t DeviceConnectionPTP::SetFTPSettingListWithResult(uint32_t a, uint8_t* data, uint32_t size,
                                                          uint32_t* out1, uint32_t* out2) {
    return writeSlot<kSlotSetFTPSettingListWithResult>(
        data, size, [&] { return ts::setFTPSettingListWithResult(transport_, a, data, size, out1, out2); });
}

// --- presets, OSD, restrictions, description file, contents -----------------------------------------

uint32_t DeviceConnectionPTP::GetPresetInfoList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetPresetInfoList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getPresetInfoList(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::GetOSDImage(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetOSDImage>(
        transport_, capacity, buffer, sizeOut, true,
        [&](uint8_t** d, uint64_t* s) { return ts::getOSDImage(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::GetDisplayFTPResult(uint32_t kind, uint32_t capacity, uint64_t* buffer,
                                                  uint64_t* sizeOut) {
    return readSlot<kSlotGetDisplayFTPResult>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getDisplayFTPResult(transport_, kind, d, s); });
}

uint32_t DeviceConnectionPTP::GetRestrictionInfo(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetRestrictionInfo>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getRestrictionInfo(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::GetDeviceDescriptionFile(uint32_t kind, uint32_t capacity, uint8_t* buffer,
                                                       uint64_t* sizeOut) {
    return readSlot<kSlotGetDeviceDescriptionFile>(
        transport_, capacity, buffer, sizeOut, true,
        [&](uint8_t** d, uint64_t* s) { return ts::getDeviceDescriptionFile(transport_, kind, d, s); });
}

uint32_t DeviceConnectionPTP::GetCapturedDateList(uint32_t a, uint32_t capacity, uint8_t* buffer,
                                                  uint64_t* sizeOut) {
    return readSlot<kSlotGetCapturedDateList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getCapturedDateList(transport_, a, d, s); });
}

uint32_t DeviceConnectionPTP::GetContentsInfoList(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint64_t e,
                                                  uint64_t capacity, void* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetContentsInfoList>(transport_, static_cast<uint32_t>(capacity), buffer, sizeOut,
                                              true, [&](uint8_t** out, uint64_t* size) {
                                                  return ts::getContentsInfoList(
                                                      transport_, a, b, c, static_cast<uint32_t>(d),
                                                      static_cast<uint32_t>(e), out, size);
                                              });
}

uint32_t DeviceConnectionPTP::GetContentsData(uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t e,
                                              uint64_t capacity, void* buffer, uint64_t* sizeOut,
                                              uint64_t* extraOut) {
    return readSlot<kSlotGetContentsData>(
        transport_, static_cast<uint32_t>(capacity), buffer, sizeOut, true,
        [&](uint8_t** out, uint64_t* size) {
            return ts::getContentsData(transport_, a, b, static_cast<uint32_t>(c), static_cast<uint32_t>(d),
                                       static_cast<uint32_t>(e), out, size, extraOut);
        });
}

uint32_t DeviceConnectionPTP::GetContentsCompressedData(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity,
                                                        void* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetContentsCompressedData>(
        transport_, static_cast<uint32_t>(capacity), buffer, sizeOut, true,
        [&](uint8_t** d, uint64_t* s) { return ts::getContentsCompressedData(transport_, a, b, c, d, s); });
}

// --- playback, firmware update ----------------------------------------------------------------------

uint32_t DeviceConnectionPTP::ControlPlayback(uint32_t a, uint8_t* data, uint32_t size, uint32_t* out1,
                                              uint32_t* out2) {
    return writeSlot<kSlotControlPlayback>(
        data, size, [&] { return ts::controlPlayback(transport_, a, data, size, out1, out2); });
}

uint32_t DeviceConnectionPTP::GetMoviePlaybackInfo(uint32_t capacity, uint64_t* buffer, uint32_t a,
                                                   uint64_t* sizeOut) {
    return readSlot<kSlotGetMoviePlaybackInfo>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getMoviePlaybackInfo(transport_, a, d, s); });
}

uint32_t DeviceConnectionPTP::RequestFirmwareUpdateCheck(uint8_t* data, uint8_t flag) {
    // The flag is the number of bytes the host hands in.
    return writeSlot<kSlotRequestFirmwareUpdateCheck>(
        data, flag, [&] { return ts::requestFirmwareUpdateCheck(transport_, data, flag); });
}

uint32_t DeviceConnectionPTP::SetFirmwareUpdateMode(uint32_t a, uint32_t b) {
    return slotResult(slotRow(kSlotSetFirmwareUpdateMode), ts::setFirmwareUpdateMode(transport_, a, b));
}

uint32_t DeviceConnectionPTP::GetFirmwareUpdaterInfo(uint32_t capacity, uint8_t* buffer, uint32_t* sizeOut) {
    PtpData block;
    uint32_t size = 0;
    ts::PtpipResult r = ts::getFirmwareUpdaterInfo(transport_, block.out(), &size);
    uint64_t size64 = 0;
    uint32_t result =
        getResult(slotRow(kSlotGetFirmwareUpdaterInfo), r, block, size, capacity, buffer, &size64);
    if (sizeOut && size64 != 0) *sizeOut = static_cast<uint32_t>(size64);
    return result;
}

uint32_t DeviceConnectionPTP::UploadPartialData(uint32_t a, uint64_t b, uint8_t* data, uint32_t size,
                                                uint32_t c, uint8_t d) {
    return writeSlot<kSlotUploadPartialData>(
        data, size, [&] { return ts::uploadPartialData(transport_, a, b, c, d, data, size); });
}

// --- pan/tilt/zoom/focus, time zone, remote contents, framing, single property -----------------------

uint32_t DeviceConnectionPTP::ControlPTZF(uint32_t code, uint8_t* data, uint32_t size) {
    return writeSlot<kSlotControlPTZF>(data, size,
                                       [&] { return ts::controlPTZF(transport_, code, data, size); });
}

uint32_t DeviceConnectionPTP::PresetPTZF(uint32_t code, uint8_t* data, uint32_t size) {
    return writeSlot<kSlotPresetPTZF>(data, size,
                                      [&] { return ts::presetPTZF(transport_, code, data, size); });
}

uint32_t DeviceConnectionPTP::SetTimeZoneSetting(uint8_t* data, uint32_t size) {
    if (missingData(data, size)) return ErrOperationFailed;
    ts::PtpipResult r = ts::setTimeZoneSetting(transport_, data, size);
    // This slot answers an invalid parameter with the host's own argument code.
    if (r == ts::PTPIP_ERR_INVALID_PARAMETER) return ErrInvalidParameter;
    return slotResult(slotRow(kSlotSetTimeZoneSetting), r);
}

uint32_t DeviceConnectionPTP::GetTimeZoneSetting(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetTimeZoneSetting>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getTimeZoneSetting(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::DeleteRemoteTransferContentsFile(uint32_t a, uint32_t b) {
    return slotResult(slotRow(kSlotDeleteRemoteTransferContentsFile),
                      ts::deleteRemoteTransferContentsFile(transport_, a, b));
}

uint32_t DeviceConnectionPTP::DownloadData(uint32_t* params, uint32_t paramCount, uint32_t capacity,
                                           void* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotDownloadData>(
        transport_, capacity, buffer, sizeOut, true,
        [&](uint8_t** d, uint64_t* s) { return ts::downloadData(transport_, params, paramCount, d, s); });
}

uint32_t DeviceConnectionPTP::SetEframingInfo(uint8_t* data, uint32_t size) {
    return writeSlot<kSlotSetEframingInfo>(data, size,
                                           [&] { return ts::setEframingInfo(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::GetSingleProperty(uint32_t property, int32_t capacity, uint8_t* buffer) {
    PtpData block;
    uint64_t size = 0;
    if (ts::getSingleProperty(transport_, property, block.out(), &size) != ts::PTPIP_OK) return ErrGetFailed;
    // A negative capacity counts as no room. Without this, -1 would turn into the largest 64-bit
    // number and pass the size test.
    uint64_t room = capacity < 0 ? 0 : static_cast<uint64_t>(capacity);
    // The same rule as in GetProperty: a value that does not fit, or is empty, gives ErrNone with
    // the buffer untouched. The host gets no size, so it cannot see from the result that nothing
    // was copied.
    if (size > room || size == 0) return ErrNone;
    if (!buffer || !block.get()) return ErrGetFailed;
    std::memcpy(buffer, block.get(), size);
    return ErrNone;
}

// --- streaming settings -----------------------------------------------------------------------------

uint32_t DeviceConnectionPTP::GetStreamingSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) {
    return readSlot<kSlotGetStreamingSettingList>(
        transport_, capacity, buffer, sizeOut, false,
        [&](uint8_t** d, uint64_t* s) { return ts::getStreamingSettingList(transport_, d, s); });
}

uint32_t DeviceConnectionPTP::SetStreamingSettingList(uint32_t a, uint32_t b, uint8_t* data, uint32_t* size) {
    // b is the number of bytes to send; the camera's one response parameter goes to *size.
    return writeSlot<kSlotSetStreamingSettingList>(
        data, b, [&] { return ts::setStreamingSettingList(transport_, a, data, b, size); });
}

// --- synchronized release, device log ---------------------------------------------------------------

uint32_t DeviceConnectionPTP::ControlSynchronizedRelease(uint8_t* data, uint64_t size) {
    return writeSlot<kSlotControlSynchronizedRelease>(
        data, size, [&] { return ts::controlSynchronizedRelease(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::SendSynchronizedReleaseInformation(uint8_t* data, uint64_t size) {
    return writeSlot<kSlotSendSynchronizedReleaseInformation>(
        data, size, [&] { return ts::sendSynchronizedReleaseInformation(transport_, data, size); });
}

uint32_t DeviceConnectionPTP::GetSynchronizedReleaseInformation(uint64_t* dataOut, uint64_t* sizeOut) {
    PtpData block;
    uint64_t size = 0;
    ts::PtpipResult r = ts::getSynchronizedReleaseInformation(transport_, block.out(), &size);
    if (r != ts::PTPIP_OK || size == 0 || !block.get() || !dataOut) return ErrImage;
    // The host takes the block over and frees it with its C runtime's free: it comes from that heap.
    void* handed = plat::hostMalloc(size);
    if (!handed) return ErrImage;
    std::memcpy(handed, block.get(), size);
    *dataOut = reinterpret_cast<uint64_t>(handed);
    if (sizeOut) *sizeOut = size;
    return ErrNone;
}

uint32_t DeviceConnectionPTP::GetDeviceLog(uint32_t kind, uint8_t* buffer, uint64_t capacity,
                                           uint64_t* sizeOut) {
    // sizeOut is required here, unlike in the slots that end in getResult, and a capacity of 0 is
    // refused before the camera is asked.
    if (!sizeOut || capacity == 0) return ErrInvalidParameter;
    PtpData block;
    uint64_t size = 0;
    ts::DataDestination into(transport_, buffer, capacity);
    if (ts::getDeviceLog(transport_, kind, block.out(), &size) != ts::PTPIP_OK) return ErrGetFailed;
    // A log longer than the buffer gives ErrInvalidParameter and a transport failure ErrGetFailed,
    // so the host can tell when a larger buffer may help. The needed size is not reported:
    // *sizeOut is written on success only.
    if (size > capacity) return ErrInvalidParameter;
    if (size != 0 && !into.landed()) {
        if (!buffer || !block.get()) return ErrInvalidParameter;
        std::memcpy(buffer, block.get(), size);
    }
    *sizeOut = size;
    return ErrNone;
}

}  // namespace vantor_kestrel
