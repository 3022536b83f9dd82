// The host-defined interface of one open camera connection. The virtual slots are declared in the
// host's binding order: never reorder, insert or remove one. Slot N sits at byte 8N of the table on
// every target, so the table holds no C++ virtual destructor (g++ would give it two entries, the host's
// compiler one): slot 0 is an ordinary virtual that plays the host's deleting destructor.
//
// Parameters named a, b, c, d, e carry values whose meaning is the camera's: the slot sends them as the
// request parameters of its operation, in order, unchanged (a u64 one cut to the 32 bits a request
// parameter holds, except UploadPartialData's b, the offset, which goes out as its low and high halves).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts_ptp_ip/camera_object_info.h"
#include "ts_ptp_ip/host_device.h"

namespace vantor_kestrel {

// Data record: the layout of KsCommandData. code is the offset for GetImagePart.
struct DataRecord {
    uint32_t code;
    uint32_t size;
    uint8_t* data;
};

static_assert(sizeof(DataRecord) == 16);
static_assert(offsetof(DataRecord, code) == 0);
static_assert(offsetof(DataRecord, size) == 4);
static_assert(offsetof(DataRecord, data) == 8);

// Data record with the size actually received (size is the capacity on entry).
struct SizedDataRecord {
    uint32_t code;
    uint32_t size;
    uint8_t* data;
    uint32_t receivedSize;
    uint32_t pad20;
};

static_assert(sizeof(SizedDataRecord) == 24);
static_assert(offsetof(SizedDataRecord, code) == 0);
static_assert(offsetof(SizedDataRecord, size) == 4);
static_assert(offsetof(SizedDataRecord, data) == 8);
static_assert(offsetof(SizedDataRecord, receivedSize) == 16);

// Image information record; the host may hand a larger block.
struct ImageInfoRecord {
    uint8_t nameLength;  // characters
    uint8_t pad1;
    char16_t name[257];  // at most 255 characters are written
    uint32_t objectFormat;
    uint32_t objectSize;  // bytes
};

constexpr uint32_t kImageInfoMaxName = 255;

static_assert(sizeof(ImageInfoRecord) == 524);
static_assert(offsetof(ImageInfoRecord, nameLength) == 0);
static_assert(offsetof(ImageInfoRecord, name) == 2);
static_assert(offsetof(ImageInfoRecord, objectFormat) == 516);
static_assert(offsetof(ImageInfoRecord, objectSize) == 520);

// Filled by GetAdaptorParameters; only the four value fields are written.
struct AdaptorParameterRecord {
    uint64_t value0;  // 1000
    uint64_t reserved8[3];
    uint64_t value32;  // 1
    uint64_t reserved40[2];
    uint64_t value56;  // 16000
    uint64_t value64;  // 100
};

static_assert(sizeof(AdaptorParameterRecord) == 72);
static_assert(offsetof(AdaptorParameterRecord, value0) == 0);
static_assert(offsetof(AdaptorParameterRecord, value32) == 32);
static_assert(offsetof(AdaptorParameterRecord, value56) == 56);
static_assert(offsetof(AdaptorParameterRecord, value64) == 64);

// Bit of slot 0's flags: free the object's memory after destroying it.
constexpr uint32_t kDestroyFreeMemory = 1;

class IDeviceConnection {
  public:
    // slot 0: destroys the object; with kDestroyFreeMemory in flags also frees it. Returns this.
    virtual void* Destroy(uint32_t flags) = 0;
    // slot 1
    virtual uint32_t ReservedSlot1() { return 0; }
    // slots 2-6
    virtual bool GetConnectPorts(uint16_t ports[4], uint32_t* count) = 0;
    virtual uint32_t GetExtDeviceInfoVersion(uint32_t* version) = 0;
    virtual uint32_t GetVendorProtocolVersion() = 0;
    virtual uint32_t GetDeviceInfoData(uint8_t** data, uint32_t* size) = 0;
    virtual uint32_t ReservedSlot6() = 0;
    // slots 7-11: properties and control commands
    virtual uint32_t GetProperty(uint32_t* params, uint32_t paramCount, uint32_t capacity,
                                 uint8_t* buffer) = 0;
    virtual uint32_t SetProperty(uint32_t* params, uint32_t paramCount, uint32_t dataType, ...) = 0;
    virtual uint32_t SetPropertyData(uint32_t* params, uint32_t paramCount, uint32_t size, void* data) = 0;
    virtual uint32_t SendControlCommand(uint32_t* params, uint32_t paramCount, uint32_t dataType, ...) = 0;
    virtual uint32_t SendControlCommandData(uint32_t* params, uint32_t paramCount, uint32_t size,
                                            void* data) = 0;
    // slots 12-20: FTP names, still images, live view
    virtual uint32_t GetFtpDisplayNameList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t GetImageInfo(ImageInfoRecord** info) = 0;
    virtual uint32_t GetImage(DataRecord* record) = 0;
    virtual uint32_t GetImageAndInfo(DataRecord* record, ImageInfoRecord** info) = 0;
    virtual void ReleaseImageData(DataRecord* record) = 0;
    virtual uint32_t SetTransferSetting(uint32_t value) = 0;
    virtual uint32_t GetImagePart(DataRecord* record) = 0;
    virtual uint32_t GetLiveViewImageSize() = 0;
    virtual uint32_t GetLiveView(SizedDataRecord* record) = 0;
    // slots 21-24
    virtual void SetEventCallback(uint64_t context, EventCallback callback) = 0;
    virtual void Cancel() = 0;
    virtual uint32_t SetSdkOsInfo(uint8_t* data) = 0;
    virtual uint32_t SetContentsTransferMode(uint32_t mode) = 0;
    // slots 25-30: storage and objects
    virtual uint32_t GetStorageIDs(uint32_t capacity, uint8_t* buffer) = 0;
    virtual uint32_t GetObjectHandles(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity, void* buffer,
                                      int32_t* sizeOut) = 0;
    virtual uint32_t GetObjectPropValue(uint32_t handle, uint32_t property, int32_t capacity, void* buffer,
                                        int32_t* sizeOut) = 0;
    virtual uint32_t GetObjectPropList(uint32_t* params, uint32_t paramCount, uint32_t capacity, void* buffer,
                                       int32_t* sizeOut) = 0;
    virtual uint32_t GetContentsBody(uint32_t handle, uint64_t offset, uint32_t size, void* buffer,
                                     uint32_t* received) = 0;
    virtual uint32_t GetThumbnail(uint32_t handle, uint16_t kind, SizedDataRecord* record) = 0;
    // slots 31-35: setup file, uploads
    virtual uint32_t GetSetupFileInfo(ImageInfoRecord** info) = 0;
    virtual uint32_t GetSetupFile(SizedDataRecord* record) = 0;
    virtual uint32_t SetSetupFile(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t SetUploadData(uint32_t code, uint8_t* data, uint32_t size) = 0;
    virtual uint32_t ControlUploadData(uint32_t code, uint8_t* data, uint32_t size) = 0;
    // slots 36-38
    virtual uint32_t GetDisplayStringList(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                          uint64_t* sizeOut) = 0;
    virtual uint32_t GetLensInformation(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                        uint64_t* sizeOut) = 0;
    virtual uint32_t GetOperationResultsSupported(uint8_t* buffer, uint32_t* sizeOut) = 0;
    // slots 39-48: FTP settings and jobs
    virtual uint32_t GetFTPTransferSettingFileInfo(ImageInfoRecord** info) = 0;
    virtual uint32_t GetFTPTransferSettingFile(SizedDataRecord* record) = 0;
    virtual uint32_t SetFTPTransferSettingFile(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t SetFTPSettingFilePassword(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t GetFTPSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t SetFTPSettingList(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t GetFTPJobList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t SetFTPJobList(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t DeleteSuspendResumeFTPJobList(uint32_t a, uint32_t b, void* data, uint32_t size) = 0;
    virtual uint32_t SetFTPSettingListWithResult(uint32_t a, uint8_t* data, uint32_t size, uint32_t* out1,
                                                 uint32_t* out2) = 0;
    // slots 49-57: presets, OSD, restrictions, description file, contents
    virtual uint32_t GetPresetInfoList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t GetOSDImage(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t GetDisplayFTPResult(uint32_t kind, uint32_t capacity, uint64_t* buffer,
                                         uint64_t* sizeOut) = 0;
    virtual uint32_t GetRestrictionInfo(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t GetDeviceDescriptionFile(uint32_t kind, uint32_t capacity, uint8_t* buffer,
                                              uint64_t* sizeOut) = 0;
    virtual uint32_t GetCapturedDateList(uint32_t a, uint32_t capacity, uint8_t* buffer,
                                         uint64_t* sizeOut) = 0;
    virtual uint32_t GetContentsInfoList(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint64_t e,
                                         uint64_t capacity, void* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t GetContentsData(uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t e,
                                     uint64_t capacity, void* buffer, uint64_t* sizeOut,
                                     uint64_t* extraOut) = 0;
    virtual uint32_t GetContentsCompressedData(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity,
                                               void* buffer, uint64_t* sizeOut) = 0;
    // slots 58-63: playback, firmware update
    virtual uint32_t ControlPlayback(uint32_t a, uint8_t* data, uint32_t size, uint32_t* out1,
                                     uint32_t* out2) = 0;
    virtual uint32_t GetMoviePlaybackInfo(uint32_t capacity, uint64_t* buffer, uint32_t a,
                                          uint64_t* sizeOut) = 0;
    virtual uint32_t RequestFirmwareUpdateCheck(uint8_t* data, uint8_t flag) = 0;
    virtual uint32_t SetFirmwareUpdateMode(uint32_t a, uint32_t b) = 0;
    virtual uint32_t GetFirmwareUpdaterInfo(uint32_t capacity, uint8_t* buffer, uint32_t* sizeOut) = 0;
    virtual uint32_t UploadPartialData(uint32_t a, uint64_t b, uint8_t* data, uint32_t size, uint32_t c,
                                       uint8_t d) = 0;
    // slots 64-71: pan/tilt/zoom/focus, time zone, remote contents, framing, single property
    virtual uint32_t ControlPTZF(uint32_t code, uint8_t* data, uint32_t size) = 0;
    virtual uint32_t PresetPTZF(uint32_t code, uint8_t* data, uint32_t size) = 0;
    virtual uint32_t SetTimeZoneSetting(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t GetTimeZoneSetting(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t DeleteRemoteTransferContentsFile(uint32_t a, uint32_t b) = 0;
    virtual uint32_t DownloadData(uint32_t* params, uint32_t paramCount, uint32_t capacity, void* buffer,
                                  uint64_t* sizeOut) = 0;
    virtual uint32_t SetEframingInfo(uint8_t* data, uint32_t size) = 0;
    virtual uint32_t GetSingleProperty(uint32_t property, int32_t capacity, uint8_t* buffer) = 0;
    // slots 72-76: live view over HTTP
    virtual uint32_t StartHttpLiveView(const char* url, CameraObjectInfo* record) = 0;
    virtual uint32_t WaitHttpLiveViewReady() = 0;
    virtual uint32_t StopHttpLiveView() = 0;
    virtual uint32_t GetHttpLiveViewBufferSize() = 0;
    virtual uint32_t GetHttpLiveViewFrame(uint8_t* buffer, uint32_t capacity) = 0;
    // slots 77-80: streaming settings, extended device information, supported operations
    virtual uint32_t GetStreamingSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) = 0;
    virtual uint32_t SetStreamingSettingList(uint32_t a, uint32_t b, uint8_t* data, uint32_t* size) = 0;
    virtual uint32_t GetExtDeviceInfoData(uint8_t** data, uint32_t* size) = 0;
    virtual bool IsOperationSupported(uint16_t operationCode) = 0;
    // slots 81-83: synchronized release
    virtual uint32_t ControlSynchronizedRelease(uint8_t* data, uint64_t size) = 0;
    virtual uint32_t SendSynchronizedReleaseInformation(uint8_t* data, uint64_t size) = 0;
    virtual uint32_t GetSynchronizedReleaseInformation(uint64_t* dataOut, uint64_t* sizeOut) = 0;
    // slots 84-85
    virtual uint32_t GetDeviceLog(uint32_t kind, uint8_t* buffer, uint64_t capacity, uint64_t* sizeOut) = 0;
    virtual void GetAdaptorParameters(AdaptorParameterRecord* record) = 0;

  protected:
    // Not virtual and not public: an object is destroyed through slot 0 only, never by delete.
    ~IDeviceConnection() = default;
};

// Slot 75's answer: the frame buffer size the host should provide for HTTP live view.
constexpr uint32_t kHttpLiveViewBufferSize = 307200;

}  // namespace vantor_kestrel
