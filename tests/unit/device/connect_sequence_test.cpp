// The connect sequence against emulated cameras: what goes to the camera, what comes back into the record
// and the connection settings, the error mapping, the connect-mode checks, release and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "device_fixture.h"
#include "ptpip/operations.h"

using namespace devtest;

namespace {

// Both support tags are set to "Enable", so this one text passes the mode 2 check, which looks at
// contents transfer, and the mode 1 check, which looks at the media server.
const char kContentsEnabled[] =
    "<root><X_PTP_ContentsTransferSupport>Enable</X_PTP_ContentsTransferSupport>"
    "<X_PTP_MediaServerSupport>Enable</X_PTP_MediaServerSupport></root>";

// Must stay above kFullBlock: the two are built at start-up in the order of their definition, and
// kFullBlock reads this one.
const std::string kEnabledTag = "<X_PTP_ContentsTransferSupport>Enable</X_PTP_ContentsTransferSupport>";
// The tag is 69 characters long, so 16315 'x' follow and the text is exactly 16384 bytes. Nothing
// in it marks the end, which makes it the largest file that still has to pass.
const std::string kFullBlock = kEnabledTag + std::string(16384 - kEnabledTag.size(), 'x');

std::vector<uint8_t> textBytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Works on a copy of the default list and drops each occurrence of the code. A code that is not in
// the list leaves it as it was.
std::vector<uint16_t> operationsWithout(uint16_t code) {
    std::vector<uint16_t> ops = emu::defaultOperations();
    ops.erase(std::remove(ops.begin(), ops.end(), code), ops.end());
    return ops;
}

// Adds the code only when the default list lacks it, so it never gets in twice and the caller need
// not know what the defaults hold.
std::vector<uint16_t> operationsWith(uint16_t code) {
    std::vector<uint16_t> ops = emu::defaultOperations();
    if (std::find(ops.begin(), ops.end(), code) == ops.end()) ops.push_back(code);
    return ops;
}

class ConnectSequence : public ::testing::Test {
  protected:
    // Some cases shorten the waits in the shared timing settings. TearDown runs even after a
    // failed ASSERT, so a 300 ms wait does not carry over into the next test.
    void TearDown() override { ts::resetPtpipTiming(); }
};

}  // namespace

// Follows one connection from the first packet to the release: the outputs in the record and the
// settings, the requests in their order, the values cached at opening, and at last the closing
// request.
TEST_F(ConnectSequence, ModeZeroOpensTheSessionAndFillsTheOutputs) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    // An arbitrary value that is read back from the transport below, which shows that it is passed
    // on unchanged.
    settings.s.hostValue = 0xABCDEF;
    LogSink log;
    ConnectContext ctx = context(kAllLogs);

    // Older text in the fields: stored as the record builder stores them, the rest is cleared to the end.
    std::fill(std::begin(rec.info.udn), std::end(rec.info.udn), u'X');
    std::fill(std::begin(rec.info.pairingNecessity), std::end(rec.info.pairingNecessity), u'X');

    DeviceConnectionPTP conn;
    EXPECT_EQ(conn.transferSetting(), kDefaultTransferSetting);
    EXPECT_FALSE(conn.isConnected());
    ASSERT_EQ(connect(conn, rec, settings, 0, &ctx), ErrNone);
    EXPECT_TRUE(conn.isConnected());
    EXPECT_TRUE(log.contains("Connect."));
    EXPECT_EQ(conn.logTarget().deviceId, 0x1234u);
    EXPECT_EQ(conn.logTarget().mask, kAllLogs);
    EXPECT_EQ(conn.transport().hostValue(), 0xABCDEFu);

    EXPECT_STREQ(settings.s.deviceUdn, kUdn);
    EXPECT_EQ(settings.s.initAcknowledged, 1);
    EXPECT_EQ(settings.s.initFailReason, 0u);
    EXPECT_EQ(settings.s.errorCode, 0u);
    EXPECT_EQ(field(rec.info.udn), u"00000000-0000-1010-8000-0123456789ab");
    EXPECT_EQ(field(rec.info.pairingNecessity), u"Necessary");
    // The text has 8+4+4+4+12 digits and four hyphens, 36 characters, so index 36 is the first one
    // behind it. All the 'X' from there to the end of the field must be gone, not just the first.
    EXPECT_TRUE(std::all_of(std::begin(rec.info.udn) + 36, std::end(rec.info.udn),
                            [](char16_t c) { return c == 0; }));
    // "Necessary" has 9 characters, so the cleared rest starts at index 9.
    EXPECT_TRUE(std::all_of(std::begin(rec.info.pairingNecessity) + 9, std::end(rec.info.pairingNecessity),
                            [](char16_t c) { return c == 0; }));

    // The initiator settings reached the camera: GUID, and the default name for a length of 0.
    auto inits = cam.received(emu::Channel::Command);
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits[0].type, emu::kInitCommandRequest);
    EXPECT_EQ(inits[0].guid, std::vector<uint8_t>(settings.guid, settings.guid + 16));
    EXPECT_EQ(inits[0].name, u"TSSDK");

    // The whole list is compared, so an extra, repeated or reordered request fails here. 0x1002 is
    // the standard PTP OpenSession and 0x1001 GetDeviceInfo; the 0x92xx codes lie in the vendor
    // range. Mode 0 asks for neither 0x923A nor 0x9210, which belong to the other modes.
    EXPECT_EQ(codes(cam), (std::vector<uint16_t>{0x1002, 0x9201, 0x9201, 0x1001, 0x9216, 0x9202, 0x9201}));

    // Slots 2-5 and 79 read what the session opening cached.
    uint16_t ports[4] = {};
    uint32_t count = 0;
    // The order is SSH, description, PTP/IP, live view. Only the third is the port this camera
    // really listens on; the other three come back as the defaults.
    EXPECT_TRUE(conn.GetConnectPorts(ports, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ports[0], kDefaultSshPort);
    EXPECT_EQ(ports[1], kDefaultDescriptionPort);
    EXPECT_EQ(ports[2], cam.ptpipPort());
    EXPECT_EQ(ports[3], kDefaultLiveViewPort);
    uint32_t version = 0;
    EXPECT_EQ(conn.GetExtDeviceInfoVersion(&version), ErrNone);
    EXPECT_EQ(version, 300u);
    EXPECT_EQ(conn.GetVendorProtocolVersion(), 300u);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(conn.GetDeviceInfoData(&data, &size), ErrNone);
    // The camera was started with a default configuration, so a default CameraConfig builds the
    // same bytes to compare with.
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), emu::buildDeviceInfo(emu::CameraConfig{}));
    ASSERT_EQ(conn.GetExtDeviceInfoData(&data, &size), ErrNone);
    ASSERT_EQ(size, 6u);
    // The version is stored low byte first: 300 is 0x012C, so the bytes are 0x2C and 0x01, and 44
    // | 1 << 8 gives 300. The shift binds tighter than the or.
    EXPECT_EQ(data[0] | data[1] << 8, 300);
    EXPECT_EQ(conn.ReservedSlot1(), 0u);
    EXPECT_EQ(conn.ReservedSlot6(), 0u);
    EXPECT_EQ(conn.GetHttpLiveViewBufferSize(), 307200u);
    EXPECT_EQ(conn.SetTransferSetting(7), ErrNone);
    EXPECT_EQ(conn.transferSetting(), 7u);

    // Forgets the requests of the opening, so that the list checked after the release holds just
    // what the release sent: 0x1003, the PTP CloseSession.
    cam.clearReceived();
    EXPECT_EQ(conn.releaseDisconnect(), ErrNone);
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(codes(cam), (std::vector<uint16_t>{0x1003}));
}

// Counterpart to the defaults of the first test: a name with a length is sent as given, a null
// GUID goes out as zeros, and the version the camera reports is kept rather than fixed at 300.
TEST_F(ConnectSequence, InitiatorNameAndExtendedVersionAbove300) {
    emu::CameraConfig cfg;
    cfg.extendedInfoVersion = 310;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    const std::u16string name = u"Studio host";
    std::copy(name.begin(), name.end(), settings.s.initiatorName);
    // The copy above brings no terminator with it. The length, 11 for this name, tells where it
    // ends; a length of 0 would select the default name instead.
    settings.s.initiatorNameLength = static_cast<uint16_t>(name.size());
    // No GUID at all is allowed: the init request then carries 16 zero bytes.
    settings.s.initiatorGuid = nullptr;

    DeviceConnectionPTP conn;
    ASSERT_EQ(connect(conn, rec, settings), ErrNone);
    auto inits = cam.received(emu::Channel::Command);
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits[0].name, name);
    EXPECT_EQ(inits[0].guid, std::vector<uint8_t>(16, 0));
    // Starts at 0, so a call that failed and left it alone would not match 310 below.
    uint32_t version = 0;
    conn.GetExtDeviceInfoVersion(&version);
    EXPECT_EQ(version, 310u);
}

// Leaves out one required argument per call and then checks that neither the log target nor the
// settings were touched. No camera is started, as the calls must return before they need one.
TEST_F(ConnectSequence, MissingArgumentsAreRejectedBeforeAnything) {
    Record rec(1);
    Settings settings;
    ConnectContext ctx = context(kAllLogs);
    // The settings come as a pointer to a pointer, so they can be missing in two ways: the outer
    // pointer is null, or it points to this null one. Both are refused.
    ConnectionSettings* none = nullptr;
    DeviceConnectionPTP conn;
    EXPECT_EQ(conn.connectSequence(nullptr, &ctx, &settings.ptr, 0, nullptr, nullptr, nullptr, 0, 0),
              ErrInvalidArgument);
    EXPECT_EQ(conn.connectSequence(&rec.info, nullptr, &settings.ptr, 0, nullptr, nullptr, nullptr, 0, 0),
              ErrInvalidArgument);
    EXPECT_EQ(conn.connectSequence(&rec.info, &ctx, nullptr, 0, nullptr, nullptr, nullptr, 0, 0),
              ErrInvalidArgument);
    EXPECT_EQ(conn.connectSequence(&rec.info, &ctx, &none, 0, nullptr, nullptr, nullptr, 0, 0),
              ErrInvalidArgument);
    // Three of the four calls did pass a valid context, so zeros here show that the arguments are
    // checked before the log target is taken from it.
    EXPECT_EQ(conn.logTarget().deviceId, 0u);
    EXPECT_EQ(conn.logTarget().mask, 0u);
    EXPECT_EQ(settings.s.errorCode, 0u);
}

// The camera accepts the init request and then refuses the session. This error is both returned
// and stored, and the outputs are still filled: the acknowledgement is 1 because the init step had
// already succeeded.
TEST_F(ConnectSequence, SessionAlreadyOpenIsStoredWithTheOutputs) {
    emu::CameraConfig cfg;
    cfg.sessionAlreadyOpen = true;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings), ErrSessionAlreadyOpen);
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(settings.s.errorCode, ErrSessionAlreadyOpen);
    EXPECT_STREQ(settings.s.deviceUdn, kUdn);
    EXPECT_EQ(settings.s.initAcknowledged, 1);
    EXPECT_EQ(settings.s.initFailReason, 0u);
    EXPECT_EQ(field(rec.info.udn), u"00000000-0000-1010-8000-0123456789ab");
}

// Here the init step itself is refused. The caller gets only the general connection error; the
// camera's reason, 3, is found in initFailReason, while initAcknowledged stays 0.
TEST_F(ConnectSequence, InitFailGivesConnectionErrorWithItsReason) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Fail;
    cfg.initFailReason = 3;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings), ErrConnection);
    EXPECT_EQ(settings.s.errorCode, 0u);  // the generic failure is not stored
    EXPECT_EQ(settings.s.initFailReason, 3u);
    EXPECT_EQ(settings.s.initAcknowledged, 0);
    EXPECT_STREQ(settings.s.deviceUdn, kUdn);
}

// The returned and the stored code differ on purpose of the mapping: the call gives ErrConnection,
// and only settings.errorCode tells that the wait for pairing ran out.
TEST_F(ConnectSequence, PairingWaitThatRunsOutStoresPairingTimeout) {
    // Shortens the pairing wait to 300 ms, since the silent camera lets it run to its end.
    ts::ptpipTiming().pairingWaitMs = 300;
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    // Makes the sequence wait for pairing, so that pairingWaitMs is the limit that counts and not
    // initWaitMs.
    settings.s.pairingWait = 1;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings), ErrConnection);
    EXPECT_EQ(settings.s.errorCode, ErrPairingTimeout);
    EXPECT_STREQ(settings.s.deviceUdn, kUdn);
}

// The same silent camera as in the pairing case, but pairingWait is left alone. The plain init
// wait runs out instead, and errorCode must stay 0, so a host does not take it for a pairing
// timeout.
TEST_F(ConnectSequence, ShortInitWaitWithoutPairingStoresNothing) {
    ts::ptpipTiming().initWaitMs = 300;
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings), ErrConnection);
    EXPECT_EQ(settings.s.errorCode, 0u);
}

// The result is the general connection error, yet the UDN stays empty, unlike after a failed init.
// The sequence stops at the record, before any connection to the camera is made.
TEST_F(ConnectSequence, RecordWithoutReadableBlobDoesNotConnect) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    rec.info.blobSize += 1;  // no longer the size the blob records
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings), ErrConnection);
    EXPECT_EQ(cam.commandConnections(), 0u);
    EXPECT_EQ(settings.s.deviceUdn[0], '\0');
}

// The emulated camera answers PTP/IP but not SSH, so the result tells which way was taken: ErrNone
// means a direct connection, ErrSshStart means that SSH was tried.
TEST_F(ConnectSequence, SshIsChosenOnlyWithEveryCredentialAndALongFingerprint) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    rec.info.sshSupport = 1;
    Settings settings;
    ConnectContext ctx = context();
    DeviceConnectionPTP conn;
    // A one-character fingerprint: straight to the camera.
    ASSERT_EQ(conn.connectSequence(&rec.info, &ctx, &settings.ptr, 0, "admin", "pw", "x", 1, 0), ErrNone);
    // Success alone would not prove the direct way was chosen, so the transport is asked as well.
    EXPECT_FALSE(conn.transport().sshEnabled());
    DeviceConnectionPTP other;
    Settings settings2;
    EXPECT_EQ(other.connectSequence(&rec.info, &ctx, &settings2.ptr, 0, "admin", nullptr, "abc", 3, 0),
              ErrNone);
    EXPECT_FALSE(other.transport().sshEnabled());

    // Every other missing piece, and an SSH support field other than 1, connect directly as well; the
    // full set goes through SSH (which fails here: nothing answers on the SSH port).
    rec.info.sshPort = 1;
    struct Choice {
        uint32_t sshSupport;
        const char* user;
        const char* password;
        const char* fingerprint;
        uint32_t length;
        uint32_t expected;
    };
    // Each of the first five rows spoils one condition of the full set. The length passed in
    // decides, not the text: "abc" with length 0 connects directly. The last row has length 2, the
    // smallest that chooses SSH, next to the length 1 tried above.
    const Choice choices[] = {
        {1, nullptr, "pw", "abc", 3, ErrNone}, {1, "admin", "pw", nullptr, 3, ErrNone},
        {1, "admin", "pw", "abc", 0, ErrNone}, {2, "admin", "pw", "abc", 3, ErrNone},
        {0, "admin", "pw", "abc", 3, ErrNone}, {1, "admin", "pw", "ab", 2, ErrSshStart},
    };
    for (const Choice& c : choices) {
        rec.info.sshSupport = c.sshSupport;
        // Settings and connection are new for each row, so no state of an earlier attempt can
        // influence the next one.
        Settings s;
        DeviceConnectionPTP attempt;
        EXPECT_EQ(attempt.connectSequence(&rec.info, &ctx, &s.ptr, 0, c.user, c.password, c.fingerprint,
                                          c.length, 0),
                  c.expected)
            << c.sshSupport << " " << (c.user ? c.user : "-") << " " << (c.fingerprint ? c.fingerprint : "-")
            << " " << c.length;
    }
}

// Checks the mapping function by itself, without a camera, which also covers transport results
// that are hard to provoke. result is what the caller gets, stored what goes into errorCode, and
// fillOutputs whether the outputs are written in spite of the failure.
TEST(ConnectErrorMapping, EveryTransportResultRow) {
    struct Row {
        ts::PtpipResult transport;
        uint32_t result;
        uint32_t stored;
        bool fillOutputs;
    };
    // The five SSH rows store the code they return and fill nothing. An open session is stored
    // too, but with outputs. An init timeout returns one code and stores another. The remaining
    // rows store 0, and -21 stands for a result without a row of its own.
    const Row rows[] = {
        {ts::PTPIP_ERR_SSH_CREATE, ErrSshStart, ErrSshStart, false},
        {ts::PTPIP_ERR_SSH_START, ErrSshStart, ErrSshStart, false},
        {ts::PTPIP_ERR_SSH_SERVER_AUTH, ErrSshHostKey, ErrSshHostKey, false},
        {ts::PTPIP_ERR_SSH_USER_AUTH, ErrSshAuth, ErrSshAuth, false},
        {ts::PTPIP_ERR_SSH_FORWARD, ErrSshForward, ErrSshForward, false},
        {ts::PTPIP_ERR_SESSION_ALREADY_OPEN, ErrSessionAlreadyOpen, ErrSessionAlreadyOpen, true},
        {ts::PTPIP_ERR_INIT_TIMEOUT, ErrConnection, ErrPairingTimeout, true},
        {ts::PTPIP_ERR_CONNECT, ErrConnection, 0, true},
        {ts::PTPIP_ERR_EVENT_CHANNEL, ErrConnection, 0, true},
        {ts::PTPIP_ERR_CANCELLED, ErrConnection, 0, true},
        {ts::PTPIP_ERR_RESPONSE, ErrConnection, 0, true},
        {ts::PTPIP_ERR_DEVICE_BUSY, ErrConnection, 0, true},
        {static_cast<ts::PtpipResult>(-21), ErrConnection, 0, true},
        {ts::kSessionDeviceInfoFailed, ErrConnection, 0, true},
    };
    for (const Row& row : rows) {
        ConnectFailure f = connectFailureFor(row.transport);
        EXPECT_EQ(f.result, row.result) << row.transport;
        EXPECT_EQ(f.stored, row.stored) << row.transport;
        EXPECT_EQ(f.fillOutputs, row.fillOutputs) << row.transport;
    }
}

// The SSH rows of the mapping, seen through a whole connect: the error is stored, the outputs in
// settings and record stay empty, and there is no fallback to a direct connection.
TEST_F(ConnectSequence, SshFailuresAreStoredWithoutTheOutputs) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    rec.info.sshSupport = 1;
    rec.info.sshPort = 1;  // nothing answers SSH there
    Settings settings;
    ConnectContext ctx = context();
    DeviceConnectionPTP conn;
    // The fingerprint length is that of the text, 7 for "SHA256:" and 6 for the rest, 13 in all,
    // so SSH is chosen.
    uint32_t r =
        conn.connectSequence(&rec.info, &ctx, &settings.ptr, 0, "admin", "pw", "SHA256:abcdef", 13, 40000);
    EXPECT_EQ(r, ErrSshStart);
    EXPECT_EQ(settings.s.errorCode, ErrSshStart);
    EXPECT_EQ(settings.s.deviceUdn[0], '\0');
    EXPECT_EQ(settings.s.initAcknowledged, 0);
    EXPECT_EQ(rec.info.udn[0], u'\0');
    // The camera is listening on its PTP/IP port, so 0 connections proves that the direct way was
    // not tried after SSH had failed.
    EXPECT_EQ(cam.commandConnections(), 0u);
}

// With port 0 in the record the sequence can find the camera only on the default port, so the
// camera has to listen on exactly that one.
TEST_F(ConnectSequence, RecordPortsOfZeroSelectTheDefaults) {
    emu::CameraConfig cfg;
    cfg.port = kDefaultPtpipPort;
    emu::Camera cam(cfg);
    // The other cases take a free port; this one needs a fixed port that another program may hold.
    // That says nothing about the code, so the case is skipped and not failed.
    if (!cam.start()) GTEST_SKIP() << "port 15740 is taken on this machine";
    Record rec(0);
    Settings settings;
    DeviceConnectionPTP conn;
    ASSERT_EQ(connect(conn, rec, settings), ErrNone);
    EXPECT_EQ(cam.commandConnections(), 1u);
    uint16_t ports[4] = {};
    uint32_t count = 0;
    conn.GetConnectPorts(ports, &count);
    // Written as plain numbers on purpose of the check: compared with the named defaults, a
    // changed constant would go unnoticed.
    EXPECT_EQ(std::vector<uint16_t>(ports, ports + 4), (std::vector<uint16_t>{22, 64321, 15740, 8080}));
}

// What a camera without operation 0x923A, the source of the description file, means for each mode:
// mode 2 is refused, while mode 1 connects without the check.
TEST_F(ConnectSequence, ContentsTransferModeNeedsTheDescriptionOperation) {
    emu::CameraConfig cfg;
    cfg.operations = operationsWithout(0x923A);
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    {
        Settings settings;
        DeviceConnectionPTP conn;
        EXPECT_EQ(connect(conn, rec, settings, 2), ErrContentsTransferUnsupported);
        EXPECT_EQ(settings.s.errorCode, 0u);
        EXPECT_EQ(settings.s.deviceUdn[0], '\0');  // a mode-check failure leaves the settings alone
        EXPECT_FALSE(conn.isConnected());
        auto seen = codes(cam);
        // An operation the camera does not list is not tried either, and 0x9210 is not sent once
        // the mode has been refused.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x923A), 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x9210), 0);
    }
    // Starts a new list, so the 0x9210 found below comes from the mode 1 connection.
    cam.clearReceived();
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings, 1), ErrNone);
    EXPECT_TRUE(conn.isConnected());
    auto reqs = cam.requests();
    auto open = std::find_if(reqs.begin(), reqs.end(), [](const emu::Packet& p) { return p.code == 0x9210; });
    ASSERT_NE(open, reqs.end());
    // Mode 1 does go on to 0x9210, with both parameters 1.
    EXPECT_EQ(open->params, (std::vector<uint32_t>{1, 1}));
}

// One row of the table below: the connect mode, the description file the camera returns, and the
// result expected from the two together.
struct ModeCase {
    uint32_t mode;
    std::string file;
    uint32_t expected;
};

class ConnectModeCheck : public ::testing::TestWithParam<ModeCase> {};

// Runs once for each row. The object must be connected exactly when the result is ErrNone, so a
// refused mode does not leave a connected object behind.
TEST_P(ConnectModeCheck, DescriptionFileDecides) {
    const ModeCase& c = GetParam();
    emu::CameraConfig cfg;
    // Without the operation in the list the file would not be requested, and mode 1 would then
    // pass whatever the file says.
    cfg.operations = operationsWith(0x923A);
    emu::Camera cam(cfg);
    cam.setAnswer(0x923A, emu::Answer::withData(textBytes(c.file)));
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings, c.mode), c.expected);
    EXPECT_EQ(conn.isConnected(), c.expected == ErrNone);
    auto reqs = cam.requests();
    auto file = std::find_if(reqs.begin(), reqs.end(), [](const emu::Packet& p) { return p.code == 0x923A; });
    ASSERT_NE(file, reqs.end());
    // The parameter is 2 for mode 1 as well as mode 2, so it is not the connect mode.
    EXPECT_EQ(file->params, (std::vector<uint32_t>{2}));
}

// Each mode reads its own tag: mode 1 fails with only the contents tag present, and mode 2 passes
// without a media server tag. The value must be a beginning of "Enable", so "Ena" passes and the
// longer "Enabled" does not. A tag that is never closed counts as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Files, ConnectModeCheck,
    ::testing::Values(ModeCase{2, kContentsEnabled, ErrNone}, ModeCase{1, kContentsEnabled, ErrNone},
                      ModeCase{2, "<X_PTP_ContentsTransferSupport>Disable</X_PTP_ContentsTransferSupport>",
                               ErrContentsTransferUnsupported},
                      // A beginning of "Enable" counts, another word does not.
                      ModeCase{2, "<X_PTP_ContentsTransferSupport>Ena</X_PTP_ContentsTransferSupport>",
                               ErrNone},
                      ModeCase{2, "<X_PTP_ContentsTransferSupport>Enabled</X_PTP_ContentsTransferSupport>",
                               ErrContentsTransferUnsupported},
                      ModeCase{2, "<X_PTP_ContentsTransferSupport>Enable", ErrContentsTransferUnsupported},
                      ModeCase{1, "<X_PTP_MediaServerSupport>Disable</X_PTP_MediaServerSupport>",
                               ErrMediaServerUnsupported},
                      ModeCase{1, "<X_PTP_ContentsTransferSupport>Enable</X_PTP_ContentsTransferSupport>",
                               ErrMediaServerUnsupported},
                      // A file that fills the whole block still ends: nothing is read past it.
                      ModeCase{2, kFullBlock, ErrNone}));

// Here the camera lists 0x923A but the file cannot be used. Unlike a camera that does not list it,
// this fails mode 1 too, and each mode reports its own error.
TEST(ConnectModeCheckFailures, FailedOrOversizedDescriptionFileFailsTheMode) {
    emu::CameraConfig cfg;
    cfg.operations = operationsWith(0x923A);
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    // 0x2002 is the PTP response GeneralError, so the request is answered, but without a file.
    cam.setAnswer(0x923A, emu::Answer::code(0x2002));
    {
        Settings settings;
        DeviceConnectionPTP conn;
        EXPECT_EQ(connect(conn, rec, settings, 2), ErrContentsTransferUnsupported);
        Settings settings1;
        DeviceConnectionPTP conn1;
        EXPECT_EQ(connect(conn1, rec, settings1, 1), ErrMediaServerUnsupported);
    }
    // Both tags stand at the front and would pass in a file of normal size. The 16384 spaces
    // behind them push the total over one block, so the size alone causes the refusal.
    std::string big = kContentsEnabled + std::string(16384, ' ');
    cam.setAnswer(0x923A, emu::Answer::withData(textBytes(big)));
    Settings settings;
    DeviceConnectionPTP conn;
    EXPECT_EQ(connect(conn, rec, settings, 2), ErrContentsTransferUnsupported);
}

// A host may drop the object without a release. The destructor then has to close the session
// itself, or the camera would keep it open.
TEST(ConnectRelease, DestructionOfAConnectedObjectClosesTheSession) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    {
        DeviceConnectionPTP conn;
        ASSERT_EQ(connect(conn, rec, settings), ErrNone);
        // Cleared as the last step inside the block, so whatever is received by the check after it
        // was sent by the destructor.
        cam.clearReceived();
    }
    EXPECT_EQ(codes(cam), (std::vector<uint16_t>{0x1003}));
}

// When the camera refuses CloseSession, the release reports ErrConnection and the object still
// counts as connected, so its state matches the session that was not closed.
TEST(ConnectRelease, FailedCloseSessionKeepsTheObjectConnected) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    ASSERT_EQ(connect(conn, rec, settings), ErrNone);
    cam.setAnswer(0x1003, emu::Answer::code(0x2002));
    EXPECT_EQ(conn.releaseDisconnect(), ErrConnection);
    EXPECT_TRUE(conn.isConnected());
}

// The silent camera holds the sequence in the init wait, and a second thread cancels it there. A
// cancel gives the general error and stores nothing, unlike a pairing wait that runs out.
TEST(ConnectCancel, CancelDuringTheInitWaitEndsTheSequence) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    LogSink log;
    ConnectContext ctx = context(kAllLogs);
    DeviceConnectionPTP conn;
    std::thread canceller([&] {
        // Waits until the camera has received a packet, so the cancel comes after the init request
        // has gone out and not before the wait has begun.
        cam.waitReceived(1);
        conn.Cancel();
    });
    uint64_t start = plat::monotonicMs();
    EXPECT_EQ(connect(conn, rec, settings, 0, &ctx), ErrConnection);
    canceller.join();
    EXPECT_LT(plat::monotonicMs() - start, 4500u);  // well before the 5 s init wait
    EXPECT_EQ(settings.s.errorCode, 0u);
    EXPECT_TRUE(log.contains("ptpipconnection::setcancelreceiveretry:2206:"));
}

TEST(ConnectCancel, CancelWhileTheSequenceSetsUpIsSafeAndLogsWithTheDeviceId) {
    // The host may cancel as soon as Connect has published the object, before the log target is set.
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    // Declared outside the loop, so the two counts at the end cover the lines of all ten rounds.
    LogSink log;
    for (int round = 0; round < 10; ++round) {
        Settings settings;
        ConnectContext ctx = context(kAllLogs);
        auto conn = std::make_unique<DeviceConnectionPTP>();
        // Holds back the connect until the other thread is running. Otherwise the sequence might
        // be over before the first cancel, and the two would never overlap.
        std::atomic<bool> started{false};
        std::thread canceller([&] {
            started = true;
            for (int k = 0; k < 100; ++k) conn->Cancel();
        });
        while (!started) std::this_thread::yield();
        uint32_t r = connect(*conn, rec, settings, 0, &ctx);
        canceller.join();
        // Both results are right, depending on whether a cancel met a wait. Any other code would
        // mean that a cancel had disturbed a different step.
        EXPECT_TRUE(r == ErrNone || r == ErrConnection) << std::hex << r;
    }
    // A line that passed the mask was written with the id that came with it.
    EXPECT_EQ(log.count("ptpipconnection::setcancelreceiveretry:2206:"),
              log.count("[Dev:1234] ptpipconnection::setcancelreceiveretry:2206:"));
}

TEST(ConnectEvents, CameraEventsReachTheCallbackWithTheirParameters) {
    // Declared before the connection and so destroyed after it, which keeps it valid for any
    // callback that arrives while the connection is closing. The mutex guards events, which
    // callback and test both use.
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::vector<uint32_t>> events;
    } seen;
    // Captures nothing, so it can be passed as a plain function pointer. The address of seen
    // travels as the 64-bit context and is turned back into a pointer here.
    auto cb = [](uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
        auto* s = reinterpret_cast<Seen*>(context);
        std::lock_guard<std::mutex> lk(s->mu);
        s->events.push_back({code, p1, p2, p3});
        s->cv.notify_all();
    };
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    Record rec(cam.ptpipPort());
    Settings settings;
    DeviceConnectionPTP conn;
    ASSERT_EQ(connect(conn, rec, settings), ErrNone);
    // Registered before the first event is sent, so neither event can arrive without a receiver.
    conn.SetEventCallback(reinterpret_cast<uint64_t>(&seen), cb);
    ASSERT_TRUE(cam.sendEvent(0xC201, {7, 8, 9}));
    ASSERT_TRUE(cam.sendEvent(0x4002, {5}));
    std::unique_lock<std::mutex> lk(seen.mu);
    // The condition looks at the stored events, so one that came in before this wait is not
    // missed. The lock is held again on return, which covers the reads below.
    ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.events.size() >= 2; }));
    EXPECT_EQ(seen.events[0], (std::vector<uint32_t>{0xC201, 7, 8, 9}));
    // The event was sent with one parameter; the callback gets 0 for the two that are absent.
    EXPECT_EQ(seen.events[1], (std::vector<uint32_t>{0x4002, 5, 0, 0}));
}
