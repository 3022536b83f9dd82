// Every plain row of the operation catalogue against the emulated camera: the request it saw (code,
// parameters, data phase and bytes), the result for an OK, a Device Busy and an error answer, the data
// and size handed back, and the log line with its category.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "operations_fixture.h"

namespace {

using namespace opstest;
using Call = std::function<ts::PtpipResult(ts::ptpipconnection&, uint8_t**, uint64_t*)>;

// Bits are combined per row, so kBusy | kProgress | kTwo is 7. kBusy turns a Device Busy answer
// into PTPIP_ERR_DEVICE_BUSY instead of OK, kProgress moves the log line from category 0x4000 to
// 0x2000, and kTwo marks a line holding just transaction and result. kId logs the first parameter
// in place of the operation code, kPause expects an error answer to take at least 50 ms, and
// kNoDataOut marks a write without a payload.
constexpr uint32_t kBusy = 1, kProgress = 2, kTwo = 4, kId = 8, kPause = 16, kNoDataOut = 32;

// A function with a u32 size output, seen through a u64 one (the sentinel passes both ways).
template <typename F>
Call u32(F f) {
    return [f](ts::ptpipconnection& c, uint8_t** d, uint64_t* s) {
        uint32_t s32 = static_cast<uint32_t>(*s);
        ts::PtpipResult r = f(c, d, &s32);
        *s = s32;
        return r;
    };
}

// One row of the read table. The rows are filled by position, so a new field or a changed order
// here has to be followed in every row of readCases.
struct ReadCase {
    const char* name;
    uint16_t code;
    // The parameters the camera must see, in wire order. They include values the operation adds
    // itself, such as the 0xFFFFC001 of getImage, whose call passes none.
    std::vector<uint32_t> params;
    uint32_t rules;
    // Format of the expected log line. Its placeholders must agree with kTwo: two with the bit
    // set, three without it.
    const char* line;
    // Returns the operation's result and writes the block and size through the two pointers.
    // Functions with a 32-bit size go through u32 to fit this signature.
    Call call;
};

// These arrays sit at namespace scope so that the captureless lambdas in the tables can name them.
// Their values must equal the params column of the rows that use them.
const uint32_t kPropParams[2] = {0x5001, 7};
const uint32_t kDownloadParams[3] = {1, 2, 3};
const uint32_t kPropListParams[4] = {1, 2, 3, 4};

// Builds the table of operations that hand a data block back. The arguments inside each lambda and
// the params column describe the same request from both ends, so they have to be changed together.
std::vector<ReadCase> readCases() {
    using namespace ts;
    // Several rows share an operation code: 0x1009 serves three of them and 0x9803 two. The
    // parameters tell those apart, which is why run compares the parameters as well as the code.
    return {
        {"getStorageIDs",
         0x1004,
         {},
         0,
         "get StorageIDs = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getStorageIDs(c, d, s); })},
        {"getObjectHandles",
         0x1007,
         {11, 12, 13},
         0,
         "get object handles = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getObjectHandles(c, 11, 12, 13, d, s); })},
        {"getImage",
         0x1009,
         {0xFFFFC001},
         kTwo,
         "get image transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getImage(c, d, s); }},
        {"getSetupFile",
         0x1009,
         {0xFFFFC004},
         kBusy | kTwo,
         "get setupFile transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getSetupFile(c, d, s); }},
        {"getFTPTransferSettingFile",
         0x1009,
         {0xFFFFC005},
         kBusy | kTwo,
         "get FTPTransferSettingFile transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getFTPTransferSettingFile(c, d, s); }},
        {"getProperty",
         0x9209,
         {0x5001, 7},
         kTwo,
         "get property transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getProperty(c, kPropParams, 2, d, s); }},
        {"getFtpDisplayNameList",
         0x920E,
         {},
         kProgress | kTwo,
         "get FtpDisplayNameList transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getFtpDisplayNameList(c, d, s); }},
        {"getContentsBody",
         0x9211,
         {21, 22, 23, 24},
         0,
         "get contents body = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getContentsBody(c, 21, 22, 23, 24, d, s); })},
        {"getDeviceLog",
         0x9213,
         {5},
         kTwo | kPause,
         "get DeviceLog transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getDeviceLog(c, 5, d, s); }},
        {"getDisplayStringList",
         0x9215,
         {0xAB},
         kBusy | kProgress | kTwo,
         "get DisplayStringList transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getDisplayStringList(c, 0xAB, d, s); }},
        {"getFTPJobList",
         0x9217,
         {0},
         kBusy | kProgress | kTwo,
         "get FTPJobList transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getFTPJobList(c, d, s); }},
        {"downloadData",
         0x921D,
         {1, 2, 3},
         kBusy | kProgress | kTwo,
         "download data = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return downloadData(c, kDownloadParams, 3, d, s); }},
        {"getFTPSettingList",
         0x921F,
         {},
         kBusy | kProgress | kTwo,
         "get FTPSettingList transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getFTPSettingList(c, d, s); }},
        {"getLensInformation",
         0x9223,
         {0x42},
         kBusy | kProgress | kTwo,
         "get LensInformation transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getLensInformation(c, 0x42, d, s); }},
        {"getOperationResultsSupported",
         0x922F,
         {},
         kBusy | kTwo,
         "get  OperationResultsSupported transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getOperationResultsSupported(c, d, s); }},
        {"getPresetInfoList",
         0x9231,
         {},
         kBusy | kProgress | kTwo,
         "get GetPresetInfoList transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getPresetInfoList(c, d, s); }},
        {"getDisplayFTPResult",
         0x9233,
         {9},
         kBusy | kProgress | kTwo,
         "get GetDisplayFTPResult transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getDisplayFTPResult(c, 9, d, s); }},
        {"getSynchronizedReleaseInformation",
         0x9237,
         {},
         kTwo | kPause,
         "get SynchronizedReleaseInformation = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getSynchronizedReleaseInformation(c, d, s); }},
        {"getOSDImage",
         0x9238,
         {},
         kProgress | kTwo,
         "get GetOSDImage transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getOSDImage(c, d, s); }},
        {"getRestrictionInfo",
         0x9239,
         {1},
         kBusy | kProgress | kTwo,
         "get GetRestrictionInfo transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getRestrictionInfo(c, d, s); }},
        {"getDeviceDescriptionFile",
         0x923A,
         {2},
         kProgress | kTwo,
         "get GetDeviceDescriptionFile = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getDeviceDescriptionFile(c, 2, d, s); }},
        {"getCapturedDateList",
         0x923B,
         {3},
         kBusy | kProgress | kTwo,
         "get GerCapturedDateList = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getCapturedDateList(c, 3, d, s); }},
        {"getContentsInfoList",
         0x923C,
         {1, 2, 3, 4, 5},
         kBusy | kProgress | kTwo,
         "get GetContentsInfoList = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getContentsInfoList(c, 1, 2, 3, 4, 5, d, s); }},
        {"getContentsData",
         0x923D,
         {6, 7, 8, 9, 10},
         kBusy | kProgress | kTwo,
         "get GetContentsData = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getContentsData(c, 6, 7, 8, 9, 10, d, s, nullptr); }},
        {"getContentsCompressedData",
         0x923E,
         {1, 2, 3},
         kBusy | kProgress | kTwo,
         "get GetContentsCompressedData = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getContentsCompressedData(c, 1, 2, 3, d, s); }},
        {"getStreamingSettingList",
         0x9241,
         {},
         kBusy | kProgress | kTwo,
         "get StreamingSettingList = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getStreamingSettingList(c, d, s); }},
        {"getMoviePlaybackInfo",
         0x9244,
         {4},
         kBusy | kProgress | kTwo,
         "get GetMoviePlaybackInfo transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getMoviePlaybackInfo(c, 4, d, s); }},
        {"getFirmwareUpdaterInfo",
         0x9247,
         {},
         kProgress | kTwo,
         "get GetFirmwareUpdaterInfo = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getFirmwareUpdaterInfo(c, d, s); })},
        {"getTimeZoneSetting",
         0x9248,
         {},
         kBusy | kProgress | kTwo,
         "get TimeZoneSetting = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getTimeZoneSetting(c, d, s); }},
        {"getSingleProperty",
         0x9251,
         {0x5003},
         kTwo,
         "get single property transaction = [%d]: retcode. [0x%x].",
         [](auto& c, auto d, auto s) { return getSingleProperty(c, 0x5003, d, s); }},
        {"getObjectPropValue",
         0x9803,
         {31, 0xDC01},
         0,
         "get object prop value = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getObjectPropValue(c, 31, 0xDC01, d, s); })},
        {"getThumbnail",
         0x9803,
         {32, 2},
         0,
         "get thumbnail or screennail = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getThumbnail(c, 32, 2, d, s); })},
        {"getObjectPropList",
         0x9805,
         {1, 2, 3, 4},
         0,
         "get object prop list = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         u32([](auto& c, auto d, auto s) { return getObjectPropList(c, kPropListParams, 4, d, s); })},
    };
}

std::string expectedLine(const char* line, uint32_t rules, uint32_t codeOrId, uint32_t tid,
                         ts::PtpipResult result) {
    if (rules & kTwo) return format(line, static_cast<int>(tid), static_cast<unsigned>(result));
    return format(line, codeOrId, static_cast<int>(tid), static_cast<unsigned>(result));
}

class CatalogueTest : public OperationsTest {
  protected:
    // Runs one call against the given answer; checks the request and returns what the caller got.
    struct Outcome {
        ts::PtpipResult result;
        // Copy of the returned bytes. Stays empty when no block came back or when the size output
        // was left at its sentinel.
        std::vector<uint8_t> data;
        // Noted before the block is released, so a test can still ask whether there was one.
        bool gotBlock;
        // Still 0xABCD when the operation did not write its size output.
        uint64_t size;
        // Taken from the request the camera received. The expected log lines need it, since the
        // number differs from call to call.
        uint32_t tid;
        long long ms;
    };
    Outcome run(const ReadCase& rc, emu::Answer answer, uint32_t mask) {
        camera.clearReceived();
        log.clear();
        camera.setAnswer(rc.code, std::move(answer));
        target.mask = mask;
        uint8_t* block = nullptr;
        uint64_t size = 0xABCD;
        auto t0 = std::chrono::steady_clock::now();
        ts::PtpipResult r = rc.call(conn, &block, &size);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        camera.clearScript(rc.code);
        Outcome o{r, {}, block != nullptr, size, 0, ms};
        if (block != nullptr && size != 0xABCD) o.data.assign(block, block + size);
        ts::releaseData(block);
        emu::Packet req = onlyRequest();
        EXPECT_EQ(req.code, rc.code);
        EXPECT_EQ(req.params, rc.params);
        EXPECT_EQ(req.dataPhase, 1u);
        o.tid = req.transactionId;
        return o;
    }
};

TEST_F(CatalogueTest, EveryReadRowSendsItsRequestAndHandsBackTheBlock) {
    for (const ReadCase& rc : readCases()) {
        SCOPED_TRACE(rc.name);
        const uint32_t base = (rc.rules & kProgress) ? 0x2000 : 0x4000;
        const uint32_t other = (rc.rules & kProgress) ? 0x4000 : 0x2000;
        const std::vector<uint8_t> bytes = pattern(37, static_cast<uint8_t>(rc.code));

        // OK: the block and its size, the success line in the row's own category only.
        Outcome ok = run(rc, emu::Answer::withData(bytes), base);
        EXPECT_EQ(ok.result, ts::PTPIP_OK);
        EXPECT_EQ(ok.size, bytes.size());
        EXPECT_EQ(ok.data, bytes);
        EXPECT_EQ(log.countEndingWith(expectedLine(rc.line, rc.rules, rc.code, ok.tid, ts::PTPIP_OK)), 1u);

        // Device Busy: the busy rows report it (and keep the size output for the busy return, except the
        // one row that hands the size back first); the block still reaches the caller.
        Outcome busy = run(rc, emu::Answer::withData(bytes, emu::kRespDeviceBusy), other);
        const bool busyRow = rc.rules & kBusy;
        EXPECT_EQ(busy.result, busyRow ? ts::PTPIP_ERR_DEVICE_BUSY : ts::PTPIP_OK);
        EXPECT_TRUE(busy.gotBlock);
        if (busyRow && rc.code != 0x9248) {
            EXPECT_EQ(busy.size, 0xABCDu);
        } else {
            EXPECT_EQ(busy.size, bytes.size());
        }
        // Neither the other category nor the failure bit alone lets the line through.
        EXPECT_EQ(log.countEndingWith(expectedLine(rc.line, rc.rules, rc.code, busy.tid, busy.result)), 0u);

        // An error response: the failure line carries the failure bit.
        Outcome err = run(rc, emu::Answer::code(emu::kRespGeneralError), 0x1000);
        EXPECT_EQ(err.result, ts::PTPIP_ERR_RESPONSE);
        EXPECT_FALSE(err.gotBlock);
        EXPECT_EQ(
            log.countEndingWith(expectedLine(rc.line, rc.rules, rc.code, err.tid, ts::PTPIP_ERR_RESPONSE)),
            1u);
        if (rc.rules & kPause) {
            EXPECT_GE(err.ms, 50);
        }

        // A mapped vendor response goes through unchanged.
        Outcome vendor = run(rc, emu::Answer::code(0xA105), 0);
        EXPECT_EQ(vendor.result, ts::PTPIP_ERR_RESP_A105);
    }
}

struct WriteCase {
    const char* name;
    uint16_t code;
    std::vector<uint32_t> params;
    uint32_t rules;
    const char* line;
    std::function<ts::PtpipResult(ts::ptpipconnection&, const std::vector<uint8_t>&)> call;
};

// The first element doubles as the logged id, since both users of these arrays carry kId. Their
// format prints it with %d, so 0x5007 appears as 20487.
const uint32_t kSetParams[2] = {0x5007, 3};
const uint32_t kCommandParams[2] = {0xD2C1, 1};

// Builds the table of operations that send data or just a command. As in readCases, the lambda
// arguments and the params column must be kept in step.
std::vector<WriteCase> writeCases() {
    using namespace ts;
    using B = const std::vector<uint8_t>&;
    // The wire order can differ from the argument order. deleteRemoteTransferContentsFile(10, 20)
    // sends {20, 10}, setContentsTransferMode(1, 0) puts a fixed 2 in front, and the delete row of
    // kind 3 drops the 77 that kind 2 sends.
    return {
        {"setSetupFile",
         0x100D,
         {0xFFFFC004},
         kBusy,
         "set setupFile code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setSetupFile(c, d.data(), d.size()); }},
        {"setFTPTransferSettingFile",
         0x100D,
         {0xFFFFC005},
         kBusy,
         "set FTPTransferSettingFile code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setFTPTransferSettingFile(c, d.data(), d.size()); }},
        {"setProperty",
         0x9205,
         {0x5007, 3},
         kId,
         "set property code = [%d]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setProperty(c, kSetParams, 2, d.data(), d.size()); }},
        {"sendControlCommand",
         0x9207,
         {0xD2C1, 1},
         kId,
         "send control command id = [%d]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return sendControlCommand(c, kCommandParams, 2, d.data(), d.size()); }},
        {"setFTPSettingFilePassword",
         0x920F,
         {1},
         kBusy,
         "set FTPSettingFilePassword code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setFTPSettingFilePassword(c, d.data(), d.size()); }},
        {"setContentsTransferMode",
         0x9212,
         {2, 1, 0},
         kNoDataOut,
         "set contents transfer mode = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B) { return setContentsTransferMode(c, 1, 0); }},
        {"setSdkOsInfo",
         0x9214,
         {},
         0,
         "set sdk os info code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setSdkOsInfo(c, d.data(), d.size()); }},
        {"setFTPJobList",
         0x9218,
         {1},
         kBusy,
         "set FTPJobList = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setFTPJobList(c, d.data(), d.size()); }},
        {"deleteSuspendResumeFTPJobList kind 2",
         0x9218,
         {2, 77},
         kBusy,
         "delete suspend resume FTPJobList = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return deleteSuspendResumeFTPJobList(c, 2, 77, d.data(), d.size()); }},
        {"deleteSuspendResumeFTPJobList kind 3",
         0x9218,
         {3},
         kBusy,
         "delete suspend resume FTPJobList = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return deleteSuspendResumeFTPJobList(c, 3, 77, d.data(), d.size()); }},
        {"setUploadData",
         0x921A,
         {0x11},
         kBusy,
         "set UploadData code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setUploadData(c, 0x11, d.data(), d.size()); }},
        {"setControlUploadData",
         0x921B,
         {0x12},
         kBusy,
         "set ControlUploadData code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setControlUploadData(c, 0x12, d.data(), d.size()); }},
        {"setFTPSettingList",
         0x9220,
         {},
         kBusy,
         "set FTPSettingList = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setFTPSettingList(c, d.data(), d.size()); }},
        {"requestFirmwareUpdateCheck",
         0x9227,
         {},
         kBusy,
         "set RequestFirmwareUpdateCheck code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return requestFirmwareUpdateCheck(c, d.data(), d.size()); }},
        {"setFirmwareUpdateMode",
         0x9228,
         {5, 6},
         kBusy | kNoDataOut,
         "set SetFirmwareUpdateMode code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B) { return setFirmwareUpdateMode(c, 5, 6); }},
        {"uploadPartialData",
         0x9229,
         {7, 0x89ABCDEF, 0x01234567, 8, 9},
         kBusy,
         "set UploadPartialData code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) {
             // The 64-bit argument takes two parameters, low half first: 0x0123456789ABCDEF
             // travels as 0x89ABCDEF and then 0x01234567. With 7, 8 and 9 that fills all five
             // parameters of a PTP request.
             return uploadPartialData(c, 7, 0x0123456789ABCDEFull, 8, 9, d.data(), d.size());
         }},
        {"setEframingInfo",
         0x922A,
         {},
         0,
         "set Eframing Info = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setEframingInfo(c, d.data(), d.size()); }},
        {"setFTPSettingListWithResult",
         0x9230,
         {4},
         0,
         "set FTPSettingList = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) {
             // Null for both response outputs must be accepted. The values they would receive are
             // tested separately with real variables.
             return setFTPSettingListWithResult(c, 4, d.data(), d.size(), nullptr, nullptr);
         }},
        {"controlSynchronizedRelease",
         0x9235,
         {},
         kProgress | kTwo,
         "send ControlSynchronizedRelease = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return controlSynchronizedRelease(c, d.data(), d.size()); }},
        {"sendSynchronizedReleaseInformation",
         0x9236,
         {},
         kProgress | kTwo,
         "send SynchronizedReleaseInformation = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return sendSynchronizedReleaseInformation(c, d.data(), d.size()); }},
        {"setStreamingSettingList",
         0x9242,
         {5},
         kBusy,
         "set StreamingSettingList code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setStreamingSettingList(c, 5, d.data(), d.size(), nullptr); }},
        {"controlPlayback",
         0x9243,
         {6},
         kBusy,
         "ControlPlayback = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return controlPlayback(c, 6, d.data(), d.size(), nullptr, nullptr); }},
        {"controlPTZF",
         0x9245,
         {7},
         0,
         "set ControlPTZF = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return controlPTZF(c, 7, d.data(), d.size()); }},
        {"presetPTZF",
         0x9246,
         {8},
         0,
         "set PresetPTZF = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return presetPTZF(c, 8, d.data(), d.size()); }},
        {"setTimeZoneSetting",
         0x9249,
         {},
         kBusy,
         "set TimeZoneSetting code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B d) { return setTimeZoneSetting(c, d.data(), d.size()); }},
        {"deleteRemoteTransferContentsFile",
         0x9250,
         {20, 10},
         kBusy | kNoDataOut,
         "send DeleteRemoteTransferContentsFile code = [0x%x]: transaction = [%d]: retcode. [0x%x].",
         [](auto& c, B) { return deleteRemoteTransferContentsFile(c, 10, 20); }},
    };
}

TEST_F(CatalogueTest, EveryWriteRowSendsItsParametersAndData) {
    const std::vector<uint8_t> payload = pattern(29, 0x60);
    for (const WriteCase& wc : writeCases()) {
        SCOPED_TRACE(wc.name);
        const uint32_t base = (wc.rules & kProgress) ? 0x2000 : 0x4000;
        const uint32_t other = (wc.rules & kProgress) ? 0x4000 : 0x2000;
        const uint32_t shown = (wc.rules & kId) ? wc.params[0] : wc.code;
        auto runOnce = [&](emu::Answer answer, uint32_t mask, uint32_t* tid) {
            camera.clearReceived();
            log.clear();
            camera.setAnswer(wc.code, std::move(answer));
            target.mask = mask;
            ts::PtpipResult r = wc.call(conn, payload);
            camera.clearScript(wc.code);
            emu::Packet req = onlyRequest();
            EXPECT_EQ(req.code, wc.code);
            EXPECT_EQ(req.params, wc.params);
            if (wc.rules & kNoDataOut) {
                EXPECT_EQ(req.dataPhase, 1u);
            } else {
                EXPECT_EQ(req.dataPhase, 2u);
                EXPECT_TRUE(req.dataOutComplete);
                EXPECT_EQ(req.dataOut, payload);
            }
            *tid = req.transactionId;
            return r;
        };
        uint32_t tid = 0;
        // Data that comes back to a write or control is not the caller's; it must not get in the way.
        EXPECT_EQ(runOnce(emu::Answer::withData(pattern(5, 1)), base, &tid), ts::PTPIP_OK);
        EXPECT_EQ(log.countEndingWith(expectedLine(wc.line, wc.rules, shown, tid, ts::PTPIP_OK)), 1u);

        const ts::PtpipResult busyWant = (wc.rules & kBusy) ? ts::PTPIP_ERR_DEVICE_BUSY : ts::PTPIP_OK;
        EXPECT_EQ(runOnce(emu::Answer::code(emu::kRespDeviceBusy), other, &tid), busyWant);
        EXPECT_EQ(log.countEndingWith(expectedLine(wc.line, wc.rules, shown, tid, busyWant)), 0u);

        EXPECT_EQ(runOnce(emu::Answer::code(emu::kRespInvalidParameter), 0x1000, &tid),
                  ts::PTPIP_ERR_INVALID_PARAMETER);
        EXPECT_EQ(
            log.countEndingWith(expectedLine(wc.line, wc.rules, shown, tid, ts::PTPIP_ERR_INVALID_PARAMETER)),
            1u);
    }
}

TEST_F(CatalogueTest, ResponseParametersReachTheCallerOnlyInTheCountTheRowExpects) {
    const std::vector<uint8_t> payload = pattern(4, 0);
    auto answer = [](std::vector<uint32_t> params) {
        emu::Answer a;
        a.params = std::move(params);
        return a;
    };
    struct Case {
        const char* name;
        uint16_t code;
        std::vector<uint32_t> params;
        bool handed;
    };
    const std::vector<Case> twoCases = {
        {"9230 two", 0x9230, {0x11, 0x22}, true}, {"9230 one", 0x9230, {0x33}, false},
        {"9243 two", 0x9243, {0x44, 0x55}, true}, {"9243 three", 0x9243, {1, 2, 3}, false},
        {"9243 none", 0x9243, {}, false},
    };
    for (const Case& c : twoCases) {
        SCOPED_TRACE(c.name);
        camera.setAnswer(c.code, answer(c.params));
        uint32_t out1 = 0xEEEE, out2 = 0xFFFF;
        ts::PtpipResult r =
            c.code == 0x9230
                ? ts::setFTPSettingListWithResult(conn, 1, payload.data(), payload.size(), &out1, &out2)
                : ts::controlPlayback(conn, 1, payload.data(), payload.size(), &out1, &out2);
        EXPECT_EQ(r, ts::PTPIP_OK);
        EXPECT_EQ(out1, c.handed ? c.params[0] : 0xEEEEu);
        EXPECT_EQ(out2, c.handed ? c.params[1] : 0xFFFFu);
    }

    camera.setAnswer(0x9242, answer({0x66}));
    uint32_t out = 0xEEEE;
    EXPECT_EQ(ts::setStreamingSettingList(conn, 1, payload.data(), payload.size(), &out), ts::PTPIP_OK);
    EXPECT_EQ(out, 0x66u);
    camera.setAnswer(0x9242, answer({0x77, 0x88}));
    out = 0xEEEE;
    EXPECT_EQ(ts::setStreamingSettingList(conn, 1, payload.data(), payload.size(), &out), ts::PTPIP_OK);
    EXPECT_EQ(out, 0xEEEEu);

    // GetContentsData joins its two response parameters into one 64-bit value, second one high.
    emu::Answer contents = emu::Answer::withData(pattern(8, 3));
    contents.params = {0x10, 0x2};
    camera.setAnswer(0x923D, contents);
    uint8_t* block = nullptr;
    uint64_t size = 0, extra = 0;
    EXPECT_EQ(ts::getContentsData(conn, 1, 2, 3, 4, 5, &block, &size, &extra), ts::PTPIP_OK);
    ts::releaseData(block);
    EXPECT_EQ(extra, 0x0000000200000010ull);
    contents.params = {0x10};
    camera.setAnswer(0x923D, contents);
    extra = 7;
    EXPECT_EQ(ts::getContentsData(conn, 1, 2, 3, 4, 5, &block, &size, &extra), ts::PTPIP_OK);
    ts::releaseData(block);
    EXPECT_EQ(extra, 7u);
}

// A PTP operation request has room for five parameters, so a longer caller array must be cut
// rather than overrun the packet.
TEST_F(CatalogueTest, CallerParameterArraysAreCutToFiveAndANullArraySendsNone) {
    const uint32_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t value = 9;
    EXPECT_EQ(ts::setProperty(conn, seven, 7, &value, 1), ts::PTPIP_OK);
    EXPECT_EQ(onlyRequest().params, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // onlyRequest expects a single recorded request, so the earlier one is cleared before each
    // further call.
    camera.clearReceived();
    // The count of 3 comes with a null array, so the count must not be trusted on its own: the
    // request goes out with no parameters and the call still succeeds.
    EXPECT_EQ(ts::sendControlCommand(conn, nullptr, 3, &value, 1), ts::PTPIP_OK);
    EXPECT_TRUE(onlyRequest().params.empty());
    camera.clearReceived();
    uint8_t* block = nullptr;
    uint64_t size = 0;
    // Six is the first count over the limit, and here the cut is checked on the read path.
    EXPECT_EQ(ts::getProperty(conn, seven, 6, &block, &size), ts::PTPIP_OK);
    ts::releaseData(block);
    EXPECT_EQ(onlyRequest().params.size(), 5u);
}

TEST_F(CatalogueTest, ABlockNobodyAskedForIsReleased) {
    // No data output at all: the operation keeps and frees the block itself (the sanitizer build
    // reports a leak otherwise).
    camera.setAnswer(0x9251, emu::Answer::withData(pattern(64, 2)));
    uint64_t size = 0;
    EXPECT_EQ(ts::getSingleProperty(conn, 0x5003, nullptr, &size), ts::PTPIP_OK);
    // The size is reported even though the caller gave no place for the block.
    EXPECT_EQ(size, 64u);
}

// Each row waits with its own reply time-out: the default one for most rows, the long one for object
// lists and content bodies. Only the other one is made endless, so a row with the wrong time-out shows
// as a call that has to be cancelled.
TEST_F(CatalogueTest, RowsWaitWithTheirOwnTimeout) {
    ts::ptpipTiming().selectSliceMs = 5;  // idle "second" of 50 ms
    struct Case {
        const char* name;
        uint16_t code;
        bool longRow;
        Call call;
    };
    const std::vector<Case> cases = {
        {"getStorageIDs", 0x1004, false,
         u32([](auto& c, auto d, auto s) { return ts::getStorageIDs(c, d, s); })},
        {"getObjectHandles", 0x1007, true,
         u32([](auto& c, auto d, auto s) { return ts::getObjectHandles(c, 1, 2, 3, d, s); })},
        {"getContentsBody", 0x9211, true,
         u32([](auto& c, auto d, auto s) { return ts::getContentsBody(c, 1, 2, 3, 4, d, s); })},
        {"getObjectPropList", 0x9805, true,
         u32([](auto& c, auto d, auto s) { return ts::getObjectPropList(c, kPropListParams, 4, d, s); })},
        {"getThumbnail", 0x9803, true,
         u32([](auto& c, auto d, auto s) { return ts::getThumbnail(c, 1, 2, d, s); })},
        {"getContentsData", 0x923D, false,
         [](auto& c, auto d, auto s) { return ts::getContentsData(c, 1, 2, 3, 4, 5, d, s, nullptr); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ts::operationTiming().transactionMs = tc.longRow ? 3600000 : 0;
        ts::operationTiming().longTransactionMs = tc.longRow ? 0 : 3600000;
        emu::Answer silent;
        silent.silent = true;
        camera.setAnswer(tc.code, silent);
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) conn.setcancelreceiveretry();
        });
        uint8_t* block = nullptr;
        uint64_t size = 0;
        auto t0 = std::chrono::steady_clock::now();
        ts::PtpipResult r = tc.call(conn, &block, &size);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        done = true;
        watchdog.join();
        ts::releaseData(block);
        camera.clearScript(tc.code);
        EXPECT_EQ(r, ts::PTPIP_ERR_CANCELLED);
        EXPECT_LT(ms, 4500) << "waited for the other time-out";
    }
}

}  // namespace
