// One camera connection as the host sees it: the adaptor's IDeviceConnection. It owns the PTP/IP
// transport, runs the connect sequence with its mode checks and identity check, and turns every slot
// into transport operations and host result codes.
#pragma once

#include <cstdint>
#include <memory>

#include "device/result_mapping.h"
#include "ptpip/ptpip_connection.h"
#include "support/log.h"
#include "ts_ptp_ip/camera_object_info.h"
#include "ts_ptp_ip/connect.h"
#include "ts_ptp_ip/device_connection.h"

namespace ts {
class LiveViewClient;
}

namespace vantor_kestrel {

// Value of the transfer setting at construction; slot 17 replaces it, nothing reads it.
constexpr uint32_t kDefaultTransferSetting = 0x100000;

// Port defaults when a record's port field is 0: SSH, description HTTP, PTP/IP, live-view HTTP.
constexpr uint16_t kDefaultSshPort = 22;
constexpr uint16_t kDefaultDescriptionPort = 64321;
constexpr uint16_t kDefaultPtpipPort = 15740;
constexpr uint16_t kDefaultLiveViewPort = 8080;
// The live-view stream's port when its URL names none; with 8080 the second configured value that
// lets the URL's port decide.
constexpr uint16_t kDefaultStreamPort = 60152;

// The capacity the connect-mode checks give slot 53 for the camera's own description file: a fixed block
// of the connect sequence, not the file's size; a file larger than it fails the check.
constexpr uint32_t kDescriptionFileBytes = 16384;

// Releases the HTTP live-view client (its socket is closed by its destructor).
struct LiveViewClientDeleter {
    void operator()(ts::LiveViewClient* client) const;
};

// Final: slot 0 destroys exactly this type, and a virtual of a subclass would land after slot 87.
class DeviceConnectionPTP final : public IDeviceConnection {
  public:
    DeviceConnectionPTP();
    ~DeviceConnectionPTP();
    // slot 0: the destructor as the host calls it; frees the object too with kDestroyFreeMemory.
    void* Destroy(uint32_t flags) override;
    DeviceConnectionPTP(const DeviceConnectionPTP&) = delete;
    DeviceConnectionPTP& operator=(const DeviceConnectionPTP&) = delete;

    // Blob parse, direct or SSH open, connect-mode check, session; 0 or a host result code.
    uint32_t connectSequence(CameraObjectInfo* record, ConnectContext* ctx, ConnectionSettings** settings,
                             uint32_t mode, const char* user, const char* password, const char* fingerprint,
                             uint32_t fingerprintLength, uint16_t portBase);
    // Fetches the camera's MAC address again and compares it with the record's; a failure code goes to
    // the settings' error code.
    void checkIdentity(CameraObjectInfo* record, ConnectionSettings* settings);
    // 0, or ErrConnection when the transport's disconnect failed (the object stays connected).
    uint32_t releaseDisconnect();

    bool isConnected() const { return isConnected_; }
    uint32_t transferSetting() const { return transferSetting_; }
    ts::ptpipconnection& transport() { return transport_; }
    const ts::LogTarget& logTarget() const { return log_; }

    // slots 2-6
    bool GetConnectPorts(uint16_t ports[4], uint32_t* count) override;
    uint32_t GetExtDeviceInfoVersion(uint32_t* version) override;
    uint32_t GetVendorProtocolVersion() override;
    uint32_t GetDeviceInfoData(uint8_t** data, uint32_t* size) override;
    uint32_t ReservedSlot6() override;
    // slots 7-11
    uint32_t GetProperty(uint32_t* params, uint32_t paramCount, uint32_t capacity, uint8_t* buffer) override;
    uint32_t SetProperty(uint32_t* params, uint32_t paramCount, uint32_t dataType, ...) override;
    uint32_t SetPropertyData(uint32_t* params, uint32_t paramCount, uint32_t size, void* data) override;
    uint32_t SendControlCommand(uint32_t* params, uint32_t paramCount, uint32_t dataType, ...) override;
    uint32_t SendControlCommandData(uint32_t* params, uint32_t paramCount, uint32_t size,
                                    void* data) override;
    // slots 12-20
    uint32_t GetFtpDisplayNameList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t GetImageInfo(ImageInfoRecord** info) override;
    uint32_t GetImage(DataRecord* record) override;
    uint32_t GetImageAndInfo(DataRecord* record, ImageInfoRecord** info) override;
    void ReleaseImageData(DataRecord* record) override;
    uint32_t SetTransferSetting(uint32_t value) override;
    uint32_t GetImagePart(DataRecord* record) override;
    uint32_t GetLiveViewImageSize() override;
    uint32_t GetLiveView(SizedDataRecord* record) override;
    // slots 21-24
    void SetEventCallback(uint64_t context, EventCallback callback) override;
    void Cancel() override;
    uint32_t SetSdkOsInfo(uint8_t* data) override;
    uint32_t SetContentsTransferMode(uint32_t mode) override;
    // slots 25-30
    uint32_t GetStorageIDs(uint32_t capacity, uint8_t* buffer) override;
    uint32_t GetObjectHandles(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity, void* buffer,
                              int32_t* sizeOut) override;
    uint32_t GetObjectPropValue(uint32_t handle, uint32_t property, int32_t capacity, void* buffer,
                                int32_t* sizeOut) override;
    uint32_t GetObjectPropList(uint32_t* params, uint32_t paramCount, uint32_t capacity, void* buffer,
                               int32_t* sizeOut) override;
    uint32_t GetContentsBody(uint32_t handle, uint64_t offset, uint32_t size, void* buffer,
                             uint32_t* received) override;
    uint32_t GetThumbnail(uint32_t handle, uint16_t kind, SizedDataRecord* record) override;
    // slots 31-35
    uint32_t GetSetupFileInfo(ImageInfoRecord** info) override;
    uint32_t GetSetupFile(SizedDataRecord* record) override;
    uint32_t SetSetupFile(uint8_t* data, uint32_t size) override;
    uint32_t SetUploadData(uint32_t code, uint8_t* data, uint32_t size) override;
    uint32_t ControlUploadData(uint32_t code, uint8_t* data, uint32_t size) override;
    // slots 36-38
    uint32_t GetDisplayStringList(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                  uint64_t* sizeOut) override;
    uint32_t GetLensInformation(uint8_t kind, uint32_t capacity, uint64_t* buffer,
                                uint64_t* sizeOut) override;
    uint32_t GetOperationResultsSupported(uint8_t* buffer, uint32_t* sizeOut) override;
    // slots 39-48
    uint32_t GetFTPTransferSettingFileInfo(ImageInfoRecord** info) override;
    uint32_t GetFTPTransferSettingFile(SizedDataRecord* record) override;
    uint32_t SetFTPTransferSettingFile(uint8_t* data, uint32_t size) override;
    uint32_t SetFTPSettingFilePassword(uint8_t* data, uint32_t size) override;
    uint32_t GetFTPSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t SetFTPSettingList(uint8_t* data, uint32_t size) override;
    uint32_t GetFTPJobList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t SetFTPJobList(uint8_t* data, uint32_t size) override;
    uint32_t DeleteSuspendResumeFTPJobList(uint32_t a, uint32_t b, void* data, uint32_t size) override;
    uint32_t SetFTPSettingListWithResult(uint32_t a, uint8_t* data, uint32_t size, uint32_t* out1,
                                         uint32_t* out2) override;
    // slots 49-57
    uint32_t GetPresetInfoList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t GetOSDImage(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t GetDisplayFTPResult(uint32_t kind, uint32_t capacity, uint64_t* buffer,
                                 uint64_t* sizeOut) override;
    uint32_t GetRestrictionInfo(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t GetDeviceDescriptionFile(uint32_t kind, uint32_t capacity, uint8_t* buffer,
                                      uint64_t* sizeOut) override;
    uint32_t GetCapturedDateList(uint32_t a, uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t GetContentsInfoList(uint32_t a, uint32_t b, uint32_t c, uint64_t d, uint64_t e,
                                 uint64_t capacity, void* buffer, uint64_t* sizeOut) override;
    uint32_t GetContentsData(uint32_t a, uint32_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t capacity,
                             void* buffer, uint64_t* sizeOut, uint64_t* extraOut) override;
    uint32_t GetContentsCompressedData(uint32_t a, uint32_t b, uint32_t c, uint64_t capacity, void* buffer,
                                       uint64_t* sizeOut) override;
    // slots 58-63
    uint32_t ControlPlayback(uint32_t a, uint8_t* data, uint32_t size, uint32_t* out1,
                             uint32_t* out2) override;
    uint32_t GetMoviePlaybackInfo(uint32_t capacity, uint64_t* buffer, uint32_t a,
                                  uint64_t* sizeOut) override;
    uint32_t RequestFirmwareUpdateCheck(uint8_t* data, uint8_t flag) override;
    uint32_t SetFirmwareUpdateMode(uint32_t a, uint32_t b) override;
    uint32_t GetFirmwareUpdaterInfo(uint32_t capacity, uint8_t* buffer, uint32_t* sizeOut) override;
    uint32_t UploadPartialData(uint32_t a, uint64_t b, uint8_t* data, uint32_t size, uint32_t c,
                               uint8_t d) override;
    // slots 64-71
    uint32_t ControlPTZF(uint32_t code, uint8_t* data, uint32_t size) override;
    uint32_t PresetPTZF(uint32_t code, uint8_t* data, uint32_t size) override;
    uint32_t SetTimeZoneSetting(uint8_t* data, uint32_t size) override;
    uint32_t GetTimeZoneSetting(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t DeleteRemoteTransferContentsFile(uint32_t a, uint32_t b) override;
    uint32_t DownloadData(uint32_t* params, uint32_t paramCount, uint32_t capacity, void* buffer,
                          uint64_t* sizeOut) override;
    uint32_t SetEframingInfo(uint8_t* data, uint32_t size) override;
    uint32_t GetSingleProperty(uint32_t property, int32_t capacity, uint8_t* buffer) override;
    // slots 72-76
    uint32_t StartHttpLiveView(const char* url, CameraObjectInfo* record) override;
    uint32_t WaitHttpLiveViewReady() override;
    uint32_t StopHttpLiveView() override;
    uint32_t GetHttpLiveViewBufferSize() override;
    uint32_t GetHttpLiveViewFrame(uint8_t* buffer, uint32_t capacity) override;
    // slots 77-80
    uint32_t GetStreamingSettingList(uint32_t capacity, uint8_t* buffer, uint64_t* sizeOut) override;
    uint32_t SetStreamingSettingList(uint32_t a, uint32_t b, uint8_t* data, uint32_t* size) override;
    uint32_t GetExtDeviceInfoData(uint8_t** data, uint32_t* size) override;
    bool IsOperationSupported(uint16_t operationCode) override;
    // slots 81-85
    uint32_t ControlSynchronizedRelease(uint8_t* data, uint64_t size) override;
    uint32_t SendSynchronizedReleaseInformation(uint8_t* data, uint64_t size) override;
    uint32_t GetSynchronizedReleaseInformation(uint64_t* dataOut, uint64_t* sizeOut) override;
    uint32_t GetDeviceLog(uint32_t kind, uint8_t* buffer, uint64_t capacity, uint64_t* sizeOut) override;
    void GetAdaptorParameters(AdaptorParameterRecord* record) override;

    // slots 86 and 87, added by this class: search the camera's description file text. False when the
    // opening or closing tag is missing; *enabled is 1 when the value between them matches "Enable".
    virtual bool CheckContentsTransferSupport(const char* text, uint8_t* enabled);
    virtual bool CheckMediaServerSupport(const char* text, uint8_t* enabled);

  private:
    uint32_t startLiveView(const char* url, CameraObjectInfo* record);
    uint32_t checkConnectMode(uint32_t mode);

    uint32_t transferSetting_;
    ts::ptpipconnection transport_;
    bool isConnected_;
    ts::LogTarget log_;
    std::unique_ptr<ts::LiveViewClient, LiveViewClientDeleter> liveViewClient_;
    bool liveViewRefused_;
    uint16_t liveViewForwardPort_ =
        0;  // where the tunnel's live-view forward points after a redirect; 0: as configured
};

}  // namespace vantor_kestrel
