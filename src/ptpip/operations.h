// The camera operations the device connection issues: one function per operation, each filling the
// request parameters, running one transaction on the transport, writing its log line and turning the
// outcome into a transport result and outputs.
//
// Conventions shared by every function here:
// - The result is a transport result (PTPIP_* in ptpip_connection.h). Operations that follow the busy
//   rule return PTPIP_ERR_DEVICE_BUSY when the camera answered 0x2019 Device Busy.
// - Read operations hand the received block to the caller through `data` (null when nothing came). The
//   caller owns it on every path, also after a failure, and releases it with releaseData() or holds it in
//   a PtpData. Size outputs may be null; they receive the number of bytes in the block (0 for none),
//   except on a busy return, which leaves them as they were (getTimeZoneSetting writes its size first).
// - Write operations send the caller's bytes as the data-out phase; the caller keeps its buffer.
// - Request parameter arrays carry at most five values; more are not sent.
// - Parameters a, b, c (cc where c is the connection), d, e are the slots' values of the same names, sent
//   as request parameters in the order each declaration's comment gives (in order when it gives none).
#pragma once

#include <cstdint>

#include "ptpip/ptpip_connection.h"

namespace ts {

// Special object handles the camera understands in the object operations.
constexpr uint32_t kObjectCapturedImage = 0xFFFFC001;
constexpr uint32_t kObjectLiveView = 0xFFFFC002;
constexpr uint32_t kObjectImageWithInfo = 0xFFFFC003;
constexpr uint32_t kObjectSetupFile = 0xFFFFC004;
constexpr uint32_t kObjectFtpSettingFile = 0xFFFFC005;

// Kinds of getObjectInfo.
constexpr uint32_t kInfoCapturedImage = 1;
constexpr uint32_t kInfoLiveView = 2;
constexpr uint32_t kInfoSetupFile = 3;
constexpr uint32_t kInfoFtpSettingFile = 4;

constexpr uint32_t kPartialReadAttempts = 10;

// Every wait of the catalogue. Tests shorten them through operationTiming(); the exports never reach it.
struct OperationTiming {
    uint32_t transactionMs = PTPIP_TIMEOUT_DEFAULT_MS;   // reply wait of most operations
    uint32_t longTransactionMs = PTPIP_TIMEOUT_LONG_MS;  // object lists and content bodies
    uint32_t failurePauseMs = 50;                        // pause after a failed live view, log or sync read
};
OperationTiming& operationTiming();
void resetOperationTiming();

// Frees a block handed out by a read operation (null is ignored).
inline void releaseData(uint8_t* data) {
    ptpipconnection::releaseData(data);
}

// What the camera's ObjectInfo dataset says about an object. The name is copied with the count the
// dataset gives (its PTP string count) and always ends in a zero unit.
struct ObjectInfo {
    uint32_t nameLength = 0;  // code units copied from the dataset, 0..255
    char16_t name[256] = {};
    uint16_t format = 0;
    uint64_t size = 0;  // compressed size of the object
};

// Where the image and its information sit inside the container of the image with information.
struct ImageWithInfo {
    uint32_t imageAt = 0;
    uint32_t imageBytes = 0;
    ObjectInfo info;
};

// Camera data parsers, pure functions over bytes. False when a field, the filename its count announces,
// or (for the container) the image or the embedded dataset would lie outside the size bytes given.
bool parseObjectInfo(const uint8_t* data, uint64_t size, ObjectInfo* info);
bool parseImageWithInfo(const uint8_t* data, uint64_t size, ImageWithInfo* out);

// --- Object information and objects ----------------------------------------------------------------

// 0x1008 for kind 1 captured image, 2 live view, 3 setup file, 4 FTP transfer setting file (other kinds
// ask for handle 0). Live view answers from the cache once its size is known. PTPIP_ERR_IMAGE_INFO when
// no usable dataset came back.
PtpipResult getObjectInfo(ptpipconnection& c, uint32_t kind, ObjectInfo* info);
// 0x1009 of the captured image.
PtpipResult getImage(ptpipconnection& c, uint8_t** data, uint64_t* size);
// 0x1009 of the live-view image. PTPIP_LIVEVIEW_LARGER_FRAME (block still handed back) when the frame is
// larger than the cached live-view size, which then grows to it.
PtpipResult getLiveView(ptpipconnection& c, uint8_t** data, uint64_t* size);
// 0x1009 of the image with its information. *image is the caller's C-allocated block (may be null): it
// is grown with realloc to the image size and filled; *imageSize gets the image size. info gets the name
// and format of the embedded ObjectInfo and its stated size. PTPIP_ERR_NO_IMAGE_DATA when no data came
// back, when the container does not fit its data, or when the block cannot be grown.
PtpipResult getImageAndInfo(ptpipconnection& c, uint8_t** image, uint32_t* imageSize, ObjectInfo* info);
// 0x1009 of the setup file and of the FTP transfer setting file (busy rule).
PtpipResult getSetupFile(ptpipconnection& c, uint8_t** data, uint64_t* size);
PtpipResult getFTPTransferSettingFile(ptpipconnection& c, uint8_t** data, uint64_t* size);
// 0x101B of the captured image: bytes [offset, offset + wanted) into buffer (room for wanted bytes);
// *received gets the bytes copied. Time-outs and broken data phases are retried up to ten times unless
// disconnect raised the abort flag. A reply longer than wanted is not copied: PTPIP_ERR_DATA.
PtpipResult getPartialObject(ptpipconnection& c, uint32_t offset, uint32_t wanted, uint8_t* buffer,
                             uint64_t* received);

// --- Plain reads ------------------------------------------------------------------------------------

PtpipResult getStorageIDs(ptpipconnection& c, uint8_t** data, uint32_t* size);  // 0x1004
PtpipResult getObjectHandles(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc,
                             uint8_t** data,  // 0x1007
                             uint32_t* size);
PtpipResult getProperty(ptpipconnection& c, const uint32_t* params, uint32_t count, uint8_t** data,  // 0x9209
                        uint64_t* size);
PtpipResult getFtpDisplayNameList(ptpipconnection& c, uint8_t** data, uint64_t* size);  // 0x920E
// 0x9211 with handle, offset low and high halves, size.
PtpipResult getContentsBody(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d,
                            uint8_t** data, uint32_t* size);
PtpipResult getDeviceLog(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size);         // 0x9213
PtpipResult getDisplayStringList(ptpipconnection& c, uint8_t a, uint8_t** data, uint64_t* size);  // 0x9215
PtpipResult getFTPJobList(ptpipconnection& c, uint8_t** data, uint64_t* size);                    // 0x9217
PtpipResult downloadData(ptpipconnection& c, const uint32_t* params, uint32_t count,
                         uint8_t** data,  // 0x921D
                         uint64_t* size);
PtpipResult getFTPSettingList(ptpipconnection& c, uint8_t** data, uint64_t* size);                  // 0x921F
PtpipResult getLensInformation(ptpipconnection& c, uint8_t a, uint8_t** data, uint64_t* size);      // 0x9223
PtpipResult getOperationResultsSupported(ptpipconnection& c, uint8_t** data, uint64_t* size);       // 0x922F
PtpipResult getPresetInfoList(ptpipconnection& c, uint8_t** data, uint64_t* size);                  // 0x9231
PtpipResult getDisplayFTPResult(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size);    // 0x9233
PtpipResult getSynchronizedReleaseInformation(ptpipconnection& c, uint8_t** data, uint64_t* size);  // 0x9237
PtpipResult getOSDImage(ptpipconnection& c, uint8_t** data, uint64_t* size);                        // 0x9238
PtpipResult getRestrictionInfo(ptpipconnection& c, uint8_t** data, uint64_t* size);                 // 0x9239
PtpipResult getDeviceDescriptionFile(ptpipconnection& c, uint32_t a, uint8_t** data,
                                     uint64_t* size);                                             // 0x923A
PtpipResult getCapturedDateList(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size);  // 0x923B
// 0x923C
PtpipResult getContentsInfoList(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d,
                                uint32_t e, uint8_t** data, uint64_t* size);
// 0x923D. *extra gets (second << 32) + first when exactly two response parameters came back.
PtpipResult getContentsData(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d, uint32_t e,
                            uint8_t** data, uint64_t* size, uint64_t* extra);
PtpipResult getContentsCompressedData(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc,  // 0x923E
                                      uint8_t** data, uint64_t* size);
PtpipResult getStreamingSettingList(ptpipconnection& c, uint8_t** data, uint64_t* size);           // 0x9241
PtpipResult getMoviePlaybackInfo(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size);  // 0x9244
PtpipResult getFirmwareUpdaterInfo(ptpipconnection& c, uint8_t** data, uint32_t* size);            // 0x9247
PtpipResult getTimeZoneSetting(ptpipconnection& c, uint8_t** data, uint64_t* size);                // 0x9248
PtpipResult getSingleProperty(ptpipconnection& c, uint32_t property, uint8_t** data,
                              uint64_t* size);                                              // 0x9251
PtpipResult getObjectPropValue(ptpipconnection& c, uint32_t a, uint32_t b, uint8_t** data,  // 0x9803
                               uint32_t* size);
PtpipResult getThumbnail(ptpipconnection& c, uint32_t a, uint32_t b, uint8_t** data,
                         uint32_t* size);                                                  // 0x9803
PtpipResult getObjectPropList(ptpipconnection& c, const uint32_t* params, uint32_t count,  // 0x9805
                              uint8_t** data, uint32_t* size);

// --- Writes and controls ----------------------------------------------------------------------------

PtpipResult setSetupFile(ptpipconnection& c, const void* data, uint64_t size);               // 0x100D
PtpipResult setFTPTransferSettingFile(ptpipconnection& c, const void* data, uint64_t size);  // 0x100D
PtpipResult setProperty(ptpipconnection& c, const uint32_t* params, uint32_t count,          // 0x9205
                        const void* data, uint64_t size);
PtpipResult sendControlCommand(ptpipconnection& c, const uint32_t* params, uint32_t count,  // 0x9207
                               const void* data, uint64_t size);
PtpipResult setFTPSettingFilePassword(ptpipconnection& c, const void* data, uint64_t size);  // 0x920F
// 0x9212 with (2, a, b), no data phase.
PtpipResult setContentsTransferMode(ptpipconnection& c, uint32_t a, uint32_t b);
PtpipResult setSdkOsInfo(ptpipconnection& c, const void* data, uint64_t size);   // 0x9214
PtpipResult setFTPJobList(ptpipconnection& c, const void* data, uint64_t size);  // 0x9218 (1)
// 0x9218 with (2, b) for kind 2, else (kind).
PtpipResult deleteSuspendResumeFTPJobList(ptpipconnection& c, uint32_t kind, uint32_t b, const void* data,
                                          uint64_t size);
PtpipResult setUploadData(ptpipconnection& c, uint32_t a, const void* data, uint64_t size);         // 0x921A
PtpipResult setControlUploadData(ptpipconnection& c, uint32_t a, const void* data, uint64_t size);  // 0x921B
PtpipResult setFTPSettingList(ptpipconnection& c, const void* data, uint64_t size);                 // 0x9220
PtpipResult requestFirmwareUpdateCheck(ptpipconnection& c, const void* data, uint64_t size);        // 0x9227
// 0x9228 with (a, b), no data phase.
PtpipResult setFirmwareUpdateMode(ptpipconnection& c, uint32_t a, uint32_t b);
// 0x9229 with (a, offset low, offset high, d, e).
PtpipResult uploadPartialData(ptpipconnection& c, uint32_t a, uint64_t offset, uint32_t d, uint32_t e,
                              const void* data, uint64_t size);
PtpipResult setEframingInfo(ptpipconnection& c, const void* data, uint64_t size);  // 0x922A
// 0x9230. out1 and out2 get the response parameters when exactly two came back.
PtpipResult setFTPSettingListWithResult(ptpipconnection& c, uint32_t a, const void* data, uint64_t size,
                                        uint32_t* out1, uint32_t* out2);
PtpipResult controlSynchronizedRelease(ptpipconnection& c, const void* data, uint64_t size);  // 0x9235
PtpipResult sendSynchronizedReleaseInformation(ptpipconnection& c, const void* data,
                                               uint64_t size);  // 0x9236
// 0x9242. *out gets the response parameter when exactly one came back.
PtpipResult setStreamingSettingList(ptpipconnection& c, uint32_t a, const void* data, uint64_t size,
                                    uint32_t* out);
// 0x9243. out1 and out2 get the response parameters when exactly two came back.
PtpipResult controlPlayback(ptpipconnection& c, uint32_t a, const void* data, uint64_t size, uint32_t* out1,
                            uint32_t* out2);
PtpipResult controlPTZF(ptpipconnection& c, uint32_t a, const void* data, uint64_t size);  // 0x9245
PtpipResult presetPTZF(ptpipconnection& c, uint32_t a, const void* data, uint64_t size);   // 0x9246
PtpipResult setTimeZoneSetting(ptpipconnection& c, const void* data, uint64_t size);       // 0x9249
// 0x9250 with (b, a), no data phase.
PtpipResult deleteRemoteTransferContentsFile(ptpipconnection& c, uint32_t a, uint32_t b);

}  // namespace ts
