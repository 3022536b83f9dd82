// One descriptor per slot of IDeviceConnection, in the host's slot order: the transport results the
// slot passes through with their own host codes (result_mapping.h), the code of every other failure,
// and the rule its size outputs follow. The slots read their row from here, as the operation
// catalogue's functions read theirs; adding a slot means adding its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "device/result_mapping.h"
#include "ptpip/ptpip_result.h"
#include "ts_ptp_ip/result_codes.h"

namespace vantor_kestrel {

// How a slot's size outputs and the host's buffer are handled.
enum class SizeRule : uint8_t {
    NoCode,           // the slot returns no result code (a flag, a value, a size or nothing)
    NoData,           // no data reaches the host: writes, controls, settings
    Buffer,           // the size reaches the host even when the data then does not fit the buffer
    BufferOnSuccess,  // the size reaches the host only with the data
    BufferOrNothing,  // too small a buffer, or no data, is success with nothing copied
    List,             // at least one byte, and it must fit; the size reaches the host first
    Record,           // a sized record: its size is the capacity on entry, the bytes taken on return
    ExactImage,       // only an image of exactly the record's size is taken
    HostBlock,        // a block of the host's heap that the slot grows, fills or hands over
    Cached,           // a pointer into what the transport cached at the session opening
    Info,             // an object information record
};

// The transport results a slot passes through: each returns its own host code.
struct PassedResults {
    static constexpr size_t kMax = 5;
    ts::PtpipResult results[kMax] = {};
    size_t count = 0;
    constexpr PassedResults(std::initializer_list<ts::PtpipResult> list) {
        for (ts::PtpipResult r : list)
            if (count < kMax) results[count++] = r;
    }
    constexpr bool contains(ts::PtpipResult r) const {
        for (size_t i = 0; i < count; ++i)
            if (results[i] == r) return true;
        return false;
    }
};

struct SlotDescriptor {
    uint32_t slot;
    const char* name;
    uint32_t fallback;  // the code of a failure the slot does not pass through (0: it has no code)
    SizeRule size;
    PassedResults passed;
};

#define TS_PASS(...) \
    { __VA_ARGS__ }
#define TS_BUSY ts::PTPIP_ERR_DEVICE_BUSY
#define TS_BAD_PARAM ts::PTPIP_ERR_INVALID_PARAMETER

// X(slot, name, fallback, size rule, passed results)
#define TS_DEVICE_SLOTS(X)                                                                                \
    X(0, Destroy, 0, NoCode, ())                                                                          \
    X(1, ReservedSlot1, 0, NoCode, ())                                                                    \
    X(2, GetConnectPorts, 0, NoCode, ())                                                                  \
    X(3, GetExtDeviceInfoVersion, ErrNone, NoData, ())                                                    \
    X(4, GetVendorProtocolVersion, 0, NoCode, ())                                                         \
    X(5, GetDeviceInfoData, ErrGetFailed, Cached, ())                                                     \
    X(6, ReservedSlot6, 0, NoCode, ())                                                                    \
    X(7, GetProperty, ErrGetFailed, BufferOrNothing, ())                                                  \
    X(8, SetProperty, ErrCommandFailed, NoData, ())                                                       \
    X(9, SetPropertyData, ErrCommandFailed, NoData, ())                                                   \
    X(10, SendControlCommand, ErrCommandFailed, NoData, ())                                               \
    X(11, SendControlCommandData, ErrCommandFailed, NoData, ())                                           \
    X(12, GetFtpDisplayNameList, ErrGetFailed, BufferOnSuccess, ())                                       \
    X(13, GetImageInfo, ErrCommandFailed, Info, ())                                                       \
    X(14, GetImage, ErrImage, ExactImage, ())                                                             \
    X(15, GetImageAndInfo, ErrImage, HostBlock, ())                                                       \
    X(16, ReleaseImageData, 0, NoCode, ())                                                                \
    X(17, SetTransferSetting, ErrNone, NoData, ())                                                        \
    X(18, GetImagePart, ErrImage, HostBlock, ())                                                          \
    X(19, GetLiveViewImageSize, 0, NoCode, ())                                                            \
    X(20, GetLiveView, ErrImage, Record, (ts::PTPIP_ERR_ACCESS_DENIED))                                   \
    X(21, SetEventCallback, 0, NoCode, ())                                                                \
    X(22, Cancel, 0, NoCode, ())                                                                          \
    X(23, SetSdkOsInfo, ErrSettingFailed, NoData, ())                                                     \
    X(24, SetContentsTransferMode, ErrSettingFailed, NoData, ())                                          \
    X(25, GetStorageIDs, ErrGetFailed, List, ())                                                          \
    X(26, GetObjectHandles, ErrGetFailed, List, ())                                                       \
    X(27, GetObjectPropValue, ErrGetFailed, List, ())                                                     \
    X(28, GetObjectPropList, ErrGetFailed, List, ())                                                      \
    X(29, GetContentsBody, ErrGetFailed, BufferOnSuccess, ())                                             \
    X(30, GetThumbnail, ErrGetFailed, Record, ())                                                         \
    X(31, GetSetupFileInfo, ErrCommandFailed, Info, ())                                                   \
    X(32, GetSetupFile, ErrImage, Record, (TS_BUSY))                                                      \
    X(33, SetSetupFile, ErrOperationFailed, NoData, (TS_BUSY))                                            \
    X(34, SetUploadData, ErrOperationFailed, NoData,                                                      \
      (ts::PTPIP_ERR_RESP_A105, TS_BUSY, TS_BAD_PARAM, ts::PTPIP_ERR_RESP_A104))                          \
    X(35, ControlUploadData, ErrOperationFailed, NoData,                                                  \
      (ts::PTPIP_ERR_RESP_A105, TS_BUSY, TS_BAD_PARAM, ts::PTPIP_ERR_RESP_A104))                          \
    X(36, GetDisplayStringList, ErrGetFailed, Buffer, (TS_BUSY))                                          \
    X(37, GetLensInformation, ErrGetFailed, Buffer, (TS_BUSY))                                            \
    X(38, GetOperationResultsSupported, ErrGetFailed, BufferOnSuccess, (TS_BUSY))                         \
    X(39, GetFTPTransferSettingFileInfo, ErrGetFailed, Info,                                              \
      (ts::PTPIP_ERR_RESP_A102, ts::PTPIP_ERR_RESP_A103, TS_BUSY))                                        \
    X(40, GetFTPTransferSettingFile, ErrGetFailed, Record,                                                \
      (ts::PTPIP_ERR_RESP_A102, ts::PTPIP_ERR_RESP_A103, TS_BUSY))                                        \
    X(41, SetFTPTransferSettingFile, ErrSettingFailed, NoData,                                            \
      (ts::PTPIP_ERR_RESP_A102, ts::PTPIP_ERR_RESP_A103, ts::PTPIP_ERR_RESP_A105, TS_BUSY, TS_BAD_PARAM)) \
    X(42, SetFTPSettingFilePassword, ErrOperationFailed, NoData,                                          \
      (ts::PTPIP_ERR_RESP_A102, ts::PTPIP_ERR_RESP_A103, TS_BUSY))                                        \
    X(43, GetFTPSettingList, ErrGetFailed, Buffer, (TS_BUSY))                                             \
    X(44, SetFTPSettingList, ErrOperationFailed, NoData, (TS_BUSY))                                       \
    X(45, GetFTPJobList, ErrGetFailed, Buffer, (TS_BUSY))                                                 \
    X(46, SetFTPJobList, ErrOperationFailed, NoData, (TS_BUSY))                                           \
    X(47, DeleteSuspendResumeFTPJobList, ErrOperationFailed, NoData, (TS_BUSY))                           \
    X(48, SetFTPSettingListWithResult, ErrOperationFailed, NoData, (TS_BUSY))                             \
    X(49, GetPresetInfoList, ErrGetFailed, Buffer, (TS_BUSY))                                             \
    X(50, GetOSDImage, ErrGetFailed, Buffer, ())                                                          \
    X(51, GetDisplayFTPResult, ErrGetFailed, Buffer, (TS_BUSY))                                           \
    X(52, GetRestrictionInfo, ErrGetFailed, Buffer, (TS_BUSY))                                            \
    X(53, GetDeviceDescriptionFile, ErrGetFailed, Buffer, ())                                             \
    X(54, GetCapturedDateList, ErrGetFailed, Buffer, (TS_BUSY, TS_BAD_PARAM))                             \
    X(55, GetContentsInfoList, ErrGetFailed, Buffer, (TS_BUSY, TS_BAD_PARAM))                             \
    X(56, GetContentsData, ErrGetFailed, Buffer, (TS_BUSY, TS_BAD_PARAM))                                 \
    X(57, GetContentsCompressedData, ErrGetFailed, Buffer, (TS_BUSY, TS_BAD_PARAM))                       \
    X(58, ControlPlayback, ErrOperationFailed, NoData, (TS_BUSY))                                         \
    X(59, GetMoviePlaybackInfo, ErrOperationFailed, Buffer, (TS_BUSY))                                    \
    X(60, RequestFirmwareUpdateCheck, ErrOperationFailed, NoData, (TS_BUSY))                              \
    X(61, SetFirmwareUpdateMode, ErrOperationFailed, NoData, (TS_BUSY))                                   \
    X(62, GetFirmwareUpdaterInfo, ErrOperationFailed, Buffer, (TS_BUSY))                                  \
    X(63, UploadPartialData, ErrOperationFailed, NoData,                                                  \
      (ts::PTPIP_ERR_RESP_A105, TS_BUSY, ts::PTPIP_ERR_RESP_A106, ts::PTPIP_ERR_RESP_A104))               \
    X(64, ControlPTZF, ErrOperationFailed, NoData, (TS_BUSY))                                             \
    X(65, PresetPTZF, ErrOperationFailed, NoData, (TS_BUSY))                                              \
    X(66, SetTimeZoneSetting, ErrOperationFailed, NoData, (TS_BUSY))                                      \
    X(67, GetTimeZoneSetting, ErrOperationFailed, Buffer, (TS_BUSY, TS_BAD_PARAM))                        \
    X(68, DeleteRemoteTransferContentsFile, ErrOperationFailed, NoData, (TS_BUSY))                        \
    X(69, DownloadData, ErrGetFailed, Buffer, (TS_BUSY))                                                  \
    X(70, SetEframingInfo, ErrOperationFailed, NoData, (TS_BUSY, ts::PTPIP_ERR_RESP_A106))                \
    X(71, GetSingleProperty, ErrGetFailed, BufferOrNothing, ())                                           \
    X(72, StartHttpLiveView, ErrHttpStream, NoData, ())                                                   \
    X(73, WaitHttpLiveViewReady, ErrConnection, NoData, ())                                               \
    X(74, StopHttpLiveView, ErrNone, NoData, ())                                                          \
    X(75, GetHttpLiveViewBufferSize, 0, NoCode, ())                                                       \
    X(76, GetHttpLiveViewFrame, ErrHttpStream, Buffer, ())                                                \
    X(77, GetStreamingSettingList, ErrGetFailed, Buffer, (TS_BUSY))                                       \
    X(78, SetStreamingSettingList, ErrOperationFailed, NoData,                                            \
      (TS_BUSY, TS_BAD_PARAM, ts::PTPIP_ERR_RESP_A106, ts::PTPIP_ERR_RESP_A104))                          \
    X(79, GetExtDeviceInfoData, kSlotNoExtDeviceInfo, Cached, ())                                         \
    X(80, IsOperationSupported, 0, NoCode, ())                                                            \
    X(81, ControlSynchronizedRelease, ErrSyncRelease, NoData, ())                                         \
    X(82, SendSynchronizedReleaseInformation, ErrSyncRelease, NoData, ())                                 \
    X(83, GetSynchronizedReleaseInformation, ErrImage, HostBlock, ())                                     \
    X(84, GetDeviceLog, ErrGetFailed, BufferOnSuccess, ())                                                \
    X(85, GetAdaptorParameters, 0, NoCode, ())

// What slot 79 returns when nothing was cached: not a host code of the list, the host's own value.
constexpr uint32_t kSlotNoExtDeviceInfo = 0xFFFFFFFE;

enum SlotId : uint32_t {
#define TS_SLOT_ID(slot, name, fallback, size, passed) kSlot##name = slot,
    TS_DEVICE_SLOTS(TS_SLOT_ID)
#undef TS_SLOT_ID
};

inline constexpr SlotDescriptor kSlotTable[] = {
#define TS_SLOT_ROW(slot, name, fallback, size, passed) \
    {slot, #name, fallback, SizeRule::size, TS_PASS passed},
    TS_DEVICE_SLOTS(TS_SLOT_ROW)
#undef TS_SLOT_ROW
};

inline constexpr size_t kSlotCount = sizeof kSlotTable / sizeof kSlotTable[0];

constexpr const SlotDescriptor& slotRow(SlotId id) {
    return kSlotTable[id];
}

// A failed transport result: its own code when the slot passes it through, else the slot's fallback.
constexpr uint32_t slotFailure(const SlotDescriptor& row, ts::PtpipResult r) {
    return row.passed.contains(r) ? slotFailureCode(r, row.fallback) : row.fallback;
}

// The result of a slot that hands no data back.
constexpr uint32_t slotResult(const SlotDescriptor& row, ts::PtpipResult r) {
    return r == ts::PTPIP_OK ? ErrNone : slotFailure(row, r);
}

}  // namespace vantor_kestrel
