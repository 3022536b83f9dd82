// The plain rows of the operation catalogue: one request, one log line, the busy and response-parameter
// rules. The object operations with their own algorithms live in operations_objects.cpp.
#include "ptpip/operations.h"

#include <initializer_list>

#include "platform/platform.h"
#include "ptpip/operations_engine.h"
#include "support/log.h"

namespace ts {

namespace {
// The one copy of the timing values lives in a function-local static, so it is built on first use
// and no start-up order matters. Only that construction is guarded by the language; later reads
// and writes through the reference take no lock here.
OperationTiming& timingStore() {
    static OperationTiming timing;
    return timing;
}
}  // namespace

// Hands out a mutable reference. runRead and runWrite look the values up on each call, so a change
// takes effect with the next operation and does not touch one already waiting.
OperationTiming& operationTiming() {
    return timingStore();
}
void resetOperationTiming() {
    // Assigns defaults into the existing object instead of replacing it, so references obtained
    // earlier from operationTiming() stay valid and see the reset values.
    timingStore() = OperationTiming{};
}

namespace ops {

// Makes the pair (params, count) consistent before it is used. A null pointer forces the count to
// 0 whatever the caller claimed, which is what lets the runners read params[0] after testing only
// count > 0. Parameters beyond kMaxRequestParams are dropped without an error.
uint32_t clampCount(const uint32_t* params, uint32_t count) {
    if (params == nullptr) return 0;
    return count > kMaxRequestParams ? kMaxRequestParams : count;
}

bool answeredBusy(const ptpipconnection& c, PtpipResult result) {
    return result == PTPIP_OK && c.lastResponseCode() == kResponseDeviceBusy;
}

void logRow(const ptpipconnection& c, const Row& row, uint32_t first, PtpipResult result) {
    uint32_t category = (row.rules & kProgressLog) ? logcat::kProgress : logcat::kTransport;
    if (result != PTPIP_OK) category |= logcat::kFailure;
    const int transaction = static_cast<int>(c.transactionCounter());
    const unsigned code = (row.rules & kIdInPlaceOfCode) ? first : row.code;
    if (row.rules & kTwoPlaceholders) {
        LogWrite(c.logTarget(), category, row.line, transaction, static_cast<unsigned>(result));
    } else {
        LogWrite(c.logTarget(), category, row.line, code, transaction, static_cast<unsigned>(result));
    }
}

PtpipResult runRead(ptpipconnection& c, const Row& row, const uint32_t* params, uint32_t count,
                    uint8_t** data, uint64_t* size64, uint32_t* size32, uint32_t* respParams,
                    uint32_t* respCount) {
    count = clampCount(params, count);
    PtpData own;  // holds the block when the caller does not take it
    uint8_t** out = data != nullptr ? data : own.out();
    uint64_t size = 0;
    const uint32_t timeout =
        (row.rules & kLongTimeout) ? operationTiming().longTransactionMs : operationTiming().transactionMs;
    PtpipResult result = c.sendCmdReq(row.code, params, count, out, &size, timeout, respParams, respCount);

    bool sizeHandedBack = false;
    auto handBackSize = [&] {
        sizeHandedBack = true;
        if (size64 != nullptr) *size64 = size;
        if (size32 != nullptr) {
            // Host sizes are 32-bit: a block beyond that is reported as empty rather than cut.
            if (size > 0xFFFFFFFFull) {
                *size32 = 0;
                if (row.rules & kOversizeIsOk) result = PTPIP_OK;
            } else {
                *size32 = static_cast<uint32_t>(size);
            }
        }
    };
    if (row.rules & kSizeBeforeBusy) handBackSize();
    if ((row.rules & kBusyRule) && answeredBusy(c, result)) {
        result = PTPIP_ERR_DEVICE_BUSY;
    } else if (!sizeHandedBack) {
        handBackSize();
    }
    logRow(c, row, count > 0 ? params[0] : 0, result);
    if ((row.rules & kPauseOnFailure) && result != PTPIP_OK) plat::sleepMs(operationTiming().failurePauseMs);
    return result;
}

PtpipResult runWrite(ptpipconnection& c, const Row& row, const uint32_t* params, uint32_t count,
                     const void* data, uint64_t size, uint32_t* respParams, uint32_t* respCount) {
    count = clampCount(params, count);
    PtpipResult result;
    if (row.rules & kNoDataPhase) {
        PtpData reply;  // whatever comes back is not the caller's
        uint64_t replySize = 0;
        result = c.sendCmdReq(row.code, params, count, reply.out(), &replySize,
                              operationTiming().transactionMs, respParams, respCount);
    } else {
        result = c.sendCmdData(row.code, params, count, data, size, respParams, respCount);
    }
    if ((row.rules & kBusyRule) && answeredBusy(c, result)) result = PTPIP_ERR_DEVICE_BUSY;
    logRow(c, row, count > 0 ? params[0] : 0, result);
    return result;
}

}  // namespace ops

using namespace ops;

// --- Plain reads ------------------------------------------------------------------------------------

namespace {
// Three placeholders, so its row must not carry kTwoPlaceholders. The first is filled with the
// operation code: the text begins "get contents body = [0x9211]".
constexpr const char* kContent3 = "get contents body = [0x%x]: transaction = [%d]: retcode. [0x%x].";

PtpipResult readNone(ptpipconnection& c, const Row& row, uint8_t** data, uint64_t* size) {
    return runRead(c, row, nullptr, 0, data, size, nullptr, nullptr, nullptr);
}
PtpipResult readParams(ptpipconnection& c, const Row& row, std::initializer_list<uint32_t> p, uint8_t** data,
                       uint64_t* size) {
    return runRead(c, row, p.begin(), static_cast<uint32_t>(p.size()), data, size, nullptr, nullptr, nullptr);
}
PtpipResult readParams32(ptpipconnection& c, const Row& row, std::initializer_list<uint32_t> p,
                         uint8_t** data, uint32_t* size) {
    return runRead(c, row, p.begin(), static_cast<uint32_t>(p.size()), data, nullptr, size, nullptr, nullptr);
}
}  // namespace

PtpipResult getStorageIDs(ptpipconnection& c, uint8_t** data, uint32_t* size) {
    static const Row row{0x1004, 0, "get StorageIDs = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return readParams32(c, row, {}, data, size);
}

PtpipResult getObjectHandles(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint8_t** data,
                             uint32_t* size) {
    static const Row row{0x1007, kLongTimeout,
                         "get object handles = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return readParams32(c, row, {a, b, cc}, data, size);
}

PtpipResult getProperty(ptpipconnection& c, const uint32_t* params, uint32_t count, uint8_t** data,
                        uint64_t* size) {
    static const Row row{0x9209, kTwoPlaceholders, "get property transaction = [%d]: retcode. [0x%x]."};
    return runRead(c, row, params, count, data, size, nullptr, nullptr, nullptr);
}

PtpipResult getFtpDisplayNameList(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x920E, kTwoPlaceholders | kProgressLog,
                         "get FtpDisplayNameList transaction = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getContentsBody(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d,
                            uint8_t** data, uint32_t* size) {
    static const Row row{0x9211, kLongTimeout, kContent3};
    return readParams32(c, row, {a, b, cc, d}, data, size);
}

PtpipResult getDeviceLog(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x9213, kTwoPlaceholders | kPauseOnFailure,
                         "get DeviceLog transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getDisplayStringList(ptpipconnection& c, uint8_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x9215, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get DisplayStringList transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getFTPJobList(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9217, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get FTPJobList transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {0}, data, size);
}

PtpipResult downloadData(ptpipconnection& c, const uint32_t* params, uint32_t count, uint8_t** data,
                         uint64_t* size) {
    static const Row row{0x921D, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "download data = [%d]: retcode. [0x%x]."};
    return runRead(c, row, params, count, data, size, nullptr, nullptr, nullptr);
}

PtpipResult getFTPSettingList(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x921F, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get FTPSettingList transaction = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getLensInformation(ptpipconnection& c, uint8_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x9223, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get LensInformation transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getOperationResultsSupported(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x922F, kBusyRule | kTwoPlaceholders,
                         "get  OperationResultsSupported transaction = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getPresetInfoList(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9231, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetPresetInfoList transaction = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getDisplayFTPResult(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x9233, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetDisplayFTPResult transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getSynchronizedReleaseInformation(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9237, kTwoPlaceholders | kPauseOnFailure,
                         "get SynchronizedReleaseInformation = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getOSDImage(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9238, kProgressLog | kTwoPlaceholders,
                         "get GetOSDImage transaction = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getRestrictionInfo(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9239, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetRestrictionInfo transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {1}, data, size);
}

PtpipResult getDeviceDescriptionFile(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x923A, kProgressLog | kTwoPlaceholders,
                         "get GetDeviceDescriptionFile = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getCapturedDateList(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x923B, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GerCapturedDateList = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getContentsInfoList(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d,
                                uint32_t e, uint8_t** data, uint64_t* size) {
    static const Row row{0x923C, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetContentsInfoList = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a, b, cc, d, e}, data, size);
}

PtpipResult getContentsData(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d, uint32_t e,
                            uint8_t** data, uint64_t* size, uint64_t* extra) {
    static const Row row{0x923D, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetContentsData = [%d]: retcode. [0x%x]."};
    const uint32_t params[5] = {a, b, cc, d, e};
    uint32_t resp[kMaxRequestParams] = {};
    uint32_t respCount = 0;
    const PtpipResult result = runRead(c, row, params, 5, data, size, nullptr, resp, &respCount);
    if (respCount == 2 && extra != nullptr) *extra = (static_cast<uint64_t>(resp[1]) << 32) + resp[0];
    return result;
}

PtpipResult getContentsCompressedData(ptpipconnection& c, uint32_t a, uint32_t b, uint32_t cc, uint8_t** data,
                                      uint64_t* size) {
    static const Row row{0x923E, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetContentsCompressedData = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a, b, cc}, data, size);
}

PtpipResult getStreamingSettingList(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9241, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get StreamingSettingList = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getMoviePlaybackInfo(ptpipconnection& c, uint32_t a, uint8_t** data, uint64_t* size) {
    static const Row row{0x9244, kBusyRule | kProgressLog | kTwoPlaceholders,
                         "get GetMoviePlaybackInfo transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {a}, data, size);
}

PtpipResult getFirmwareUpdaterInfo(ptpipconnection& c, uint8_t** data, uint32_t* size) {
    static const Row row{0x9247, kProgressLog | kTwoPlaceholders | kOversizeIsOk,
                         "get GetFirmwareUpdaterInfo = [%d]: retcode. [0x%x]."};
    return readParams32(c, row, {}, data, size);
}

PtpipResult getTimeZoneSetting(ptpipconnection& c, uint8_t** data, uint64_t* size) {
    static const Row row{0x9248, kBusyRule | kSizeBeforeBusy | kProgressLog | kTwoPlaceholders,
                         "get TimeZoneSetting = [%d]: retcode. [0x%x]."};
    return readNone(c, row, data, size);
}

PtpipResult getSingleProperty(ptpipconnection& c, uint32_t property, uint8_t** data, uint64_t* size) {
    static const Row row{0x9251, kTwoPlaceholders,
                         "get single property transaction = [%d]: retcode. [0x%x]."};
    return readParams(c, row, {property}, data, size);
}

PtpipResult getObjectPropValue(ptpipconnection& c, uint32_t a, uint32_t b, uint8_t** data, uint32_t* size) {
    static const Row row{0x9803, kLongTimeout,
                         "get object prop value = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return readParams32(c, row, {a, b}, data, size);
}

PtpipResult getThumbnail(ptpipconnection& c, uint32_t a, uint32_t b, uint8_t** data, uint32_t* size) {
    static const Row row{0x9803, kLongTimeout,
                         "get thumbnail or screennail = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return readParams32(c, row, {a, b}, data, size);
}

PtpipResult getObjectPropList(ptpipconnection& c, const uint32_t* params, uint32_t count, uint8_t** data,
                              uint32_t* size) {
    static const Row row{0x9805, kLongTimeout,
                         "get object prop list = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return runRead(c, row, params, count, data, nullptr, size, nullptr, nullptr);
}

// --- Writes and controls ----------------------------------------------------------------------------

namespace {
PtpipResult writeRow(ptpipconnection& c, const Row& row, std::initializer_list<uint32_t> p, const void* data,
                     uint64_t size) {
    return runWrite(c, row, p.begin(), static_cast<uint32_t>(p.size()), data, size, nullptr, nullptr);
}

// Response-parameter rule: the caller's outputs get the parameters only when exactly `want` came back.
void handBack(uint32_t want, const uint32_t* resp, uint32_t count, uint32_t* out1, uint32_t* out2) {
    // With want 2 and one parameter returned, neither output is touched. Callers that need to tell
    // this apart must preset their variables, as the operation's result does not reveal it.
    if (count != want) return;
    if (out1 != nullptr) *out1 = resp[0];
    // The second word is read only when two were asked for; a caller wanting one may pass null for
    // out2.
    if (want == 2 && out2 != nullptr) *out2 = resp[1];
}
}  // namespace

PtpipResult setSetupFile(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x100D, kBusyRule,
                         "set setupFile code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {kObjectSetupFile}, data, size);
}

PtpipResult setFTPTransferSettingFile(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x100D, kBusyRule,
                         "set FTPTransferSettingFile code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {kObjectFtpSettingFile}, data, size);
}

PtpipResult setProperty(ptpipconnection& c, const uint32_t* params, uint32_t count, const void* data,
                        uint64_t size) {
    static const Row row{0x9205, kIdInPlaceOfCode,
                         "set property code = [%d]: transaction = [%d]: retcode. [0x%x]."};
    return runWrite(c, row, params, count, data, size, nullptr, nullptr);
}

PtpipResult sendControlCommand(ptpipconnection& c, const uint32_t* params, uint32_t count, const void* data,
                               uint64_t size) {
    static const Row row{0x9207, kIdInPlaceOfCode,
                         "send control command id = [%d]: transaction = [%d]: retcode. [0x%x]."};
    return runWrite(c, row, params, count, data, size, nullptr, nullptr);
}

PtpipResult setFTPSettingFilePassword(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x920F, kBusyRule,
                         "set FTPSettingFilePassword code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {1}, data, size);
}

PtpipResult setContentsTransferMode(ptpipconnection& c, uint32_t a, uint32_t b) {
    static const Row row{0x9212, kNoDataPhase,
                         "set contents transfer mode = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {2, a, b}, nullptr, 0);
}

PtpipResult setSdkOsInfo(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9214, 0, "set sdk os info code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult setFTPJobList(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9218, kBusyRule, "set FTPJobList = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {1}, data, size);
}

PtpipResult deleteSuspendResumeFTPJobList(ptpipconnection& c, uint32_t kind, uint32_t b, const void* data,
                                          uint64_t size) {
    static const Row row{0x9218, kBusyRule,
                         "delete suspend resume FTPJobList = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    if (kind == 2) return writeRow(c, row, {2, b}, data, size);
    return writeRow(c, row, {kind}, data, size);
}

PtpipResult setUploadData(ptpipconnection& c, uint32_t a, const void* data, uint64_t size) {
    static const Row row{0x921A, kBusyRule,
                         "set UploadData code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a}, data, size);
}

PtpipResult setControlUploadData(ptpipconnection& c, uint32_t a, const void* data, uint64_t size) {
    static const Row row{0x921B, kBusyRule,
                         "set ControlUploadData code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a}, data, size);
}

PtpipResult setFTPSettingList(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9220, kBusyRule,
                         "set FTPSettingList = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult requestFirmwareUpdateCheck(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{
        0x9227, kBusyRule,
        "set RequestFirmwareUpdateCheck code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult setFirmwareUpdateMode(ptpipconnection& c, uint32_t a, uint32_t b) {
    static const Row row{0x9228, kBusyRule | kNoDataPhase,
                         "set SetFirmwareUpdateMode code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a, b}, nullptr, 0);
}

PtpipResult uploadPartialData(ptpipconnection& c, uint32_t a, uint64_t offset, uint32_t d, uint32_t e,
                              const void* data, uint64_t size) {
    static const Row row{0x9229, kBusyRule,
                         "set UploadPartialData code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), d, e},
                    data, size);
}

PtpipResult setEframingInfo(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x922A, 0, "set Eframing Info = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult setFTPSettingListWithResult(ptpipconnection& c, uint32_t a, const void* data, uint64_t size,
                                        uint32_t* out1, uint32_t* out2) {
    static const Row row{0x9230, 0, "set FTPSettingList = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    uint32_t resp[kMaxRequestParams] = {};
    uint32_t count = 0;
    const PtpipResult result = runWrite(c, row, &a, 1, data, size, resp, &count);
    handBack(2, resp, count, out1, out2);
    return result;
}

PtpipResult controlSynchronizedRelease(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9235, kProgressLog | kTwoPlaceholders,
                         "send ControlSynchronizedRelease = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult sendSynchronizedReleaseInformation(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9236, kProgressLog | kTwoPlaceholders,
                         "send SynchronizedReleaseInformation = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult setStreamingSettingList(ptpipconnection& c, uint32_t a, const void* data, uint64_t size,
                                    uint32_t* out) {
    static const Row row{0x9242, kBusyRule,
                         "set StreamingSettingList code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    uint32_t resp[kMaxRequestParams] = {};
    uint32_t count = 0;
    const PtpipResult result = runWrite(c, row, &a, 1, data, size, resp, &count);
    handBack(1, resp, count, out, nullptr);
    return result;
}

PtpipResult controlPlayback(ptpipconnection& c, uint32_t a, const void* data, uint64_t size, uint32_t* out1,
                            uint32_t* out2) {
    static const Row row{0x9243, kBusyRule, "ControlPlayback = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    uint32_t resp[kMaxRequestParams] = {};
    uint32_t count = 0;
    const PtpipResult result = runWrite(c, row, &a, 1, data, size, resp, &count);
    handBack(2, resp, count, out1, out2);
    return result;
}

PtpipResult controlPTZF(ptpipconnection& c, uint32_t a, const void* data, uint64_t size) {
    static const Row row{0x9245, 0, "set ControlPTZF = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a}, data, size);
}

PtpipResult presetPTZF(ptpipconnection& c, uint32_t a, const void* data, uint64_t size) {
    static const Row row{0x9246, 0, "set PresetPTZF = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {a}, data, size);
}

PtpipResult setTimeZoneSetting(ptpipconnection& c, const void* data, uint64_t size) {
    static const Row row{0x9249, kBusyRule,
                         "set TimeZoneSetting code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {}, data, size);
}

PtpipResult deleteRemoteTransferContentsFile(ptpipconnection& c, uint32_t a, uint32_t b) {
    static const Row row{
        0x9250, kBusyRule | kNoDataPhase,
        "send DeleteRemoteTransferContentsFile code = [0x%x]: transaction = [%d]: retcode. [0x%x]."};
    return writeRow(c, row, {b, a}, nullptr, 0);
}

}  // namespace ts
