// An IDeviceConnection that does nothing: every slot fails (kNullResult, false, or no effect). Tests
// derive from it and override the slots they watch. Its virtual destructor comes after slot 85 in the
// table, so subclasses are destroyed whole through slot 0.
#pragma once

#include "ts_ptp_ip/device_connection.h"
#include "ts_ptp_ip/result_codes.h"

namespace host {

// Gives tests a concrete connection in which the slots ignore their arguments and leave output
// parameters untouched, so callers must check the result before reading any output. Slot 1 is not
// overridden and keeps the interface's own body, which returns 0 rather than kNullResult. The
// override keyword ties each signature to the interface: if a slot's parameters change there, this
// class stops compiling instead of quietly adding a new virtual.
class NullDeviceConnection : public vantor_kestrel::IDeviceConnection {
  public:
    // Shared by all the overrides that return a uint32_t, so a test can tell an untouched slot
    // from one its subclass answers by comparing with this value.
    static constexpr uint32_t kNullResult = vantor_kestrel::ErrOperationFailed;

    NullDeviceConnection() = default;
    // Dynamic dispatch of destruction starts here, because the interface's destructor is protected
    // and not virtual. Declaring it virtual in this class adds its table entries behind the
    // inherited ones and leaves the host's slot numbers as they are.
    virtual ~NullDeviceConnection() = default;

    void* Destroy(uint32_t flags) override {
        // Only this bit is tested: flags 3 frees the memory, while flags 2 or 0 just runs the
        // destructor.
        if (flags & vantor_kestrel::kDestroyFreeMemory) {
            // Needs an object created with plain new. The virtual destructor makes this run the
            // subclass's destructor before the memory is released.
            delete this;
        } else {
            // This call is virtual too, so subclass members are destroyed, but the storage stays
            // with whoever provided it. That owner must not destroy the object a second time,
            // which rules out an ordinary local variable.
            this->~NullDeviceConnection();
        }
        // A bare address by now: the object is gone on both paths, so the caller must not
        // dereference the result.
        return this;
    }

    bool GetConnectPorts(uint16_t[4], uint32_t*) override { return false; }
    uint32_t GetExtDeviceInfoVersion(uint32_t*) override { return kNullResult; }
    // The interface returns the version itself here, so the failure code comes back in the place
    // of a version number.
    uint32_t GetVendorProtocolVersion() override { return kNullResult; }
    // The caller's pointer is not set, so there is no block to read or free after this call.
    uint32_t GetDeviceInfoData(uint8_t**, uint32_t*) override { return kNullResult; }
    uint32_t ReservedSlot6() override { return kNullResult; }
    uint32_t GetProperty(uint32_t*, uint32_t, uint32_t, uint8_t*) override { return kNullResult; }
    // The ellipsis is part of the signature and must stay for this to override the slot. The
    // trailing value is not read, whatever dataType says.
    uint32_t SetProperty(uint32_t*, uint32_t, uint32_t, ...) override { return kNullResult; }
    uint32_t SetPropertyData(uint32_t*, uint32_t, uint32_t, void*) override { return kNullResult; }
    uint32_t SendControlCommand(uint32_t*, uint32_t, uint32_t, ...) override { return kNullResult; }
    uint32_t SendControlCommandData(uint32_t*, uint32_t, uint32_t, void*) override { return kNullResult; }
    uint32_t GetFtpDisplayNameList(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    // Neither the pointer nor the record behind it is changed, so a name length or object size
    // found there is the caller's own earlier value.
    uint32_t GetImageInfo(vantor_kestrel::ImageInfoRecord**) override { return kNullResult; }
    uint32_t GetImage(vantor_kestrel::DataRecord*) override { return kNullResult; }
    uint32_t GetImageAndInfo(vantor_kestrel::DataRecord*, vantor_kestrel::ImageInfoRecord**) override {
        return kNullResult;
    }
    // Nothing to release, since the image slots here hand out no data. A subclass whose GetImage
    // allocates should override this slot as well.
    void ReleaseImageData(vantor_kestrel::DataRecord*) override {}
    uint32_t SetTransferSetting(uint32_t) override { return kNullResult; }
    uint32_t GetImagePart(vantor_kestrel::DataRecord*) override { return kNullResult; }
    // The result doubles as a size, so a test that exercises buffer allocation needs its own
    // override with a real number.
    uint32_t GetLiveViewImageSize() override { return kNullResult; }
    uint32_t GetLiveView(vantor_kestrel::SizedDataRecord*) override { return kNullResult; }
    // Context and callback are both dropped, so no event comes from this object. A subclass that
    // simulates events has to keep the pair and pass the context back as the callback's first
    // argument.
    void SetEventCallback(uint64_t, vantor_kestrel::EventCallback) override {}
    // There is no pending work to interrupt: the other slots return at once.
    void Cancel() override {}
    uint32_t SetSdkOsInfo(uint8_t*) override { return kNullResult; }
    uint32_t SetContentsTransferMode(uint32_t) override { return kNullResult; }
    uint32_t GetStorageIDs(uint32_t, uint8_t*) override { return kNullResult; }
    uint32_t GetObjectHandles(uint32_t, uint32_t, uint32_t, uint64_t, void*, int32_t*) override {
        return kNullResult;
    }
    uint32_t GetObjectPropValue(uint32_t, uint32_t, int32_t, void*, int32_t*) override { return kNullResult; }
    uint32_t GetObjectPropList(uint32_t*, uint32_t, uint32_t, void*, int32_t*) override {
        return kNullResult;
    }
    // The received count is not written, so a loop that advances its offset by that count must
    // stop on the result code.
    uint32_t GetContentsBody(uint32_t, uint64_t, uint32_t, void*, uint32_t*) override { return kNullResult; }
    uint32_t GetThumbnail(uint32_t, uint16_t, vantor_kestrel::SizedDataRecord*) override {
        return kNullResult;
    }
    uint32_t GetSetupFileInfo(vantor_kestrel::ImageInfoRecord**) override { return kNullResult; }
    uint32_t GetSetupFile(vantor_kestrel::SizedDataRecord*) override { return kNullResult; }
    uint32_t SetSetupFile(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t SetUploadData(uint32_t, uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t ControlUploadData(uint32_t, uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetDisplayStringList(uint8_t, uint32_t, uint64_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetLensInformation(uint8_t, uint32_t, uint64_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetOperationResultsSupported(uint8_t*, uint32_t*) override { return kNullResult; }
    uint32_t GetFTPTransferSettingFileInfo(vantor_kestrel::ImageInfoRecord**) override { return kNullResult; }
    uint32_t GetFTPTransferSettingFile(vantor_kestrel::SizedDataRecord*) override { return kNullResult; }
    uint32_t SetFTPTransferSettingFile(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t SetFTPSettingFilePassword(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetFTPSettingList(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t SetFTPSettingList(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetFTPJobList(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t SetFTPJobList(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t DeleteSuspendResumeFTPJobList(uint32_t, uint32_t, void*, uint32_t) override {
        return kNullResult;
    }
    uint32_t SetFTPSettingListWithResult(uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*) override {
        return kNullResult;
    }
    uint32_t GetPresetInfoList(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetOSDImage(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetDisplayFTPResult(uint32_t, uint32_t, uint64_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetRestrictionInfo(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetDeviceDescriptionFile(uint32_t, uint32_t, uint8_t*, uint64_t*) override {
        return kNullResult;
    }
    uint32_t GetCapturedDateList(uint32_t, uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetContentsInfoList(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, void*,
                                 uint64_t*) override {
        return kNullResult;
    }
    // Both outputs, the size and the extra value, stay as the caller left them.
    uint32_t GetContentsData(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, void*, uint64_t*,
                             uint64_t*) override {
        return kNullResult;
    }
    uint32_t GetContentsCompressedData(uint32_t, uint32_t, uint32_t, uint64_t, void*, uint64_t*) override {
        return kNullResult;
    }
    uint32_t ControlPlayback(uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*) override {
        return kNullResult;
    }
    uint32_t GetMoviePlaybackInfo(uint32_t, uint64_t*, uint32_t, uint64_t*) override { return kNullResult; }
    uint32_t RequestFirmwareUpdateCheck(uint8_t*, uint8_t) override { return kNullResult; }
    uint32_t SetFirmwareUpdateMode(uint32_t, uint32_t) override { return kNullResult; }
    uint32_t GetFirmwareUpdaterInfo(uint32_t, uint8_t*, uint32_t*) override { return kNullResult; }
    // No state is kept between calls, so each part of an upload fails alike, whatever its offset
    // or size.
    uint32_t UploadPartialData(uint32_t, uint64_t, uint8_t*, uint32_t, uint32_t, uint8_t) override {
        return kNullResult;
    }
    uint32_t ControlPTZF(uint32_t, uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t PresetPTZF(uint32_t, uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t SetTimeZoneSetting(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetTimeZoneSetting(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    uint32_t DeleteRemoteTransferContentsFile(uint32_t, uint32_t) override { return kNullResult; }
    uint32_t DownloadData(uint32_t*, uint32_t, uint32_t, void*, uint64_t*) override { return kNullResult; }
    uint32_t SetEframingInfo(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetSingleProperty(uint32_t, int32_t, uint8_t*) override { return kNullResult; }
    uint32_t StartHttpLiveView(const char*, vantor_kestrel::CameraObjectInfo*) override {
        return kNullResult;
    }
    // Returns immediately instead of blocking, so a caller that repeats the call until it succeeds
    // would spin.
    uint32_t WaitHttpLiveViewReady() override { return kNullResult; }
    uint32_t StopHttpLiveView() override { return kNullResult; }
    // Another slot whose result is itself a size; override it to return kHttpLiveViewBufferSize
    // when a test needs the usual frame buffer.
    uint32_t GetHttpLiveViewBufferSize() override { return kNullResult; }
    uint32_t GetHttpLiveViewFrame(uint8_t*, uint32_t) override { return kNullResult; }
    uint32_t GetStreamingSettingList(uint32_t, uint8_t*, uint64_t*) override { return kNullResult; }
    // Unlike in the FTP setters, the size is passed by pointer here; it is neither read nor
    // updated.
    uint32_t SetStreamingSettingList(uint32_t, uint32_t, uint8_t*, uint32_t*) override { return kNullResult; }
    uint32_t GetExtDeviceInfoData(uint8_t**, uint32_t*) override { return kNullResult; }
    // False for each operation code, so code that asks first takes its unsupported path and does
    // not reach the slot it asked about.
    bool IsOperationSupported(uint16_t) override { return false; }
    uint32_t ControlSynchronizedRelease(uint8_t*, uint64_t) override { return kNullResult; }
    uint32_t SendSynchronizedReleaseInformation(uint8_t*, uint64_t) override { return kNullResult; }
    uint32_t GetSynchronizedReleaseInformation(uint64_t*, uint64_t*) override { return kNullResult; }
    uint32_t GetDeviceLog(uint32_t, uint8_t*, uint64_t, uint64_t*) override { return kNullResult; }
    // With no return value, the caller cannot see that nothing was filled in; the record keeps its
    // previous contents, so it should be initialised before the call.
    void GetAdaptorParameters(vantor_kestrel::AdaptorParameterRecord*) override {}
};

}  // namespace host
