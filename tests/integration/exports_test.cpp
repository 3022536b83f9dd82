// The adaptor's exports as the host meets them: loaded at run time, bound by name, called with the
// host's records and objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "host/adaptor_loader.h"
#include "host/connection_destroy.h"
#include "host/event_recorder.h"
#include "host/host_device_impl.h"
#include "host/null_device_connection.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;

namespace {

// Holds one loaded adaptor per test suite. The pointer is static and the derived fixtures
// NameExports and ConnectExport inherit the suite hooks, so each suite loads the library at its
// start and drops it at its end. GoogleTest runs suites one after another, so they can share the
// single pointer.
class Exports : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        adaptor_ = new host::AdaptorLoader();
        ASSERT_TRUE(adaptor_->load(TS_ADAPTOR_PATH)) << adaptor_->error();
    }
    static void TearDownTestSuite() {
        delete adaptor_;
        adaptor_ = nullptr;
    }
    // Runs before each test: a fatal failure here keeps the test body from running, so no export
    // is called through an unbound pointer.
    void SetUp() override { ASSERT_TRUE(adaptor_ != nullptr && adaptor_->loaded()); }

    static host::AdaptorLoader* adaptor_;
};

host::AdaptorLoader* Exports::adaptor_ = nullptr;

// Counts the cancel requests the adaptor passes on.
class CountingConnection : public host::NullDeviceConnection {
  public:
    void Cancel() override { cancels.fetch_add(1); }
    std::atomic<int> cancels{0};
};

TEST_F(Exports, InitAndReleaseAlwaysSucceed) {
    EXPECT_TRUE(adaptor_->Init());
    EXPECT_TRUE(adaptor_->Init());  // a second start is harmless
    EXPECT_TRUE(adaptor_->Release());
    EXPECT_TRUE(adaptor_->Release());
}

// Plain TEST with its own loaders, so the failed loads can't disturb the shared adaptor_ of the
// fixture.
TEST(AdaptorLoading, RefusesWhatIsNotTheAdaptor) {
    host::AdaptorLoader missingFile;
    EXPECT_FALSE(missingFile.load("/nonexistent/libTs_PTP_IP.so"));
    EXPECT_FALSE(missingFile.loaded());
    EXPECT_FALSE(missingFile.error().empty());

    // A real library without the exports: nothing stays bound.
    host::AdaptorLoader other;
    // libm opens as a library, so this failure comes from binding the names, not from finding the
    // file. The error has to name Init, and the Init pointer must be null afterwards.
    EXPECT_FALSE(other.load("libm.so.6"));
    EXPECT_FALSE(other.loaded());
    EXPECT_EQ(nullptr, other.Init);
    EXPECT_NE(std::string::npos, other.error().find("missing export: Init")) << other.error();
}

// ---------------------------------------------------------------------------------------------------
// Name exports
// ---------------------------------------------------------------------------------------------------

struct NameCase {
    const char* label;
    // Pointer to a member of the loader, not the export itself: the cases are built before any
    // library is loaded, so the function address is read from adaptor_ only when the test runs.
    GetAdaptorNameFn host::AdaptorLoader::*fn;
    std::u16string text;
};

// Differs from zero and from every character of the expected names, so a stray terminator shows up
// as clearly as stray text.
constexpr char16_t kSentinel = 0xA5A5;

class NameExports : public Exports, public ::testing::WithParamInterface<NameCase> {
  protected:
    // Calls the export with a buffer of `bytes` bytes inside a sentinel-filled area of 64 characters.
    bool call(uint64_t bytes, std::vector<char16_t>* area) {
        // The area is always 64 characters (128 bytes), whatever size the export is told. A write
        // past `bytes` but within the area lands on sentinels, where untouched() finds it, instead
        // of corrupting other memory.
        area->assign(64, kSentinel);
        return (adaptor_->*GetParam().fn)(area->data(), bytes);
    }
    // `from` counts characters, not bytes. Passing 0 demands that nothing at all was written.
    static bool untouched(const std::vector<char16_t>& area, size_t from) {
        for (size_t i = from; i < area.size(); ++i)
            if (area[i] != kSentinel) return false;
        return true;
    }
};

TEST_P(NameExports, ExactFitWritesTextAndTerminatorOnly) {
    const std::u16string& text = GetParam().text;
    std::vector<char16_t> area;
    // The size is in bytes and includes the terminator: "IP" needs 2 * (2 + 1) = 6, "Ts_PTP_IP"
    // needs 2 * (9 + 1) = 20.
    ASSERT_TRUE(call(2 * (text.size() + 1), &area));
    EXPECT_EQ(text, std::u16string(area.data()));
    EXPECT_EQ(u'\0', area[text.size()]);
    EXPECT_TRUE(untouched(area, text.size() + 1));
}

TEST_P(NameExports, LargerBufferStillWritesOnlyTheText) {
    const std::u16string& text = GetParam().text;
    std::vector<char16_t> area;
    // 81 bytes hold 40 whole characters, more than either name needs. The rest must keep its
    // sentinels: the export may not pad the buffer with zeros.
    ASSERT_TRUE(call(2 * 40 + 1, &area));  // odd byte count: the capacity is size / 2 characters
    EXPECT_EQ(text, std::u16string(area.data()));
    EXPECT_TRUE(untouched(area, text.size() + 1));
}

TEST_P(NameExports, TooSmallWritesNothingAndFails) {
    const std::u16string& text = GetParam().text;
    const uint64_t fit = 2 * (text.size() + 1);
    // For "IP" the fit is 6, so the sizes are 5, 4, 2 and 1. Five bytes are only two whole
    // characters, which leaves no room for the terminator; one byte holds no character at all. A
    // truncated name would count as a failure here.
    for (uint64_t bytes : {fit - 1, fit - 2, uint64_t{2}, uint64_t{1}}) {
        std::vector<char16_t> area;
        EXPECT_FALSE(call(bytes, &area)) << bytes << " bytes";
        EXPECT_TRUE(untouched(area, 0)) << bytes << " bytes";
    }
}

TEST_P(NameExports, NullBufferOrZeroSizeFails) {
    auto fn = adaptor_->*GetParam().fn;
    std::vector<char16_t> area(64, kSentinel);
    EXPECT_FALSE(fn(nullptr, 0));
    // A null buffer must be refused even when the size claims there is room.
    EXPECT_FALSE(fn(nullptr, 64));
    EXPECT_FALSE(fn(area.data(), 0));
    EXPECT_TRUE(untouched(area, 0));
}

// The last argument turns the label into the test name's suffix, so labels must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, NameExports,
    ::testing::Values(NameCase{"AdaptorName", &host::AdaptorLoader::GetAdaptorName, u"Ts_PTP_IP"},
                      NameCase{"ConnectionTypeName", &host::AdaptorLoader::GetConnectionTypeName, u"IP"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------------
// CancelConnection
// ---------------------------------------------------------------------------------------------------

TEST_F(Exports, CancelWithoutRequestDoesNothing) {
    // Two counters tell the two routes apart: `connecting` is reached through the context, `held`
    // only by asking the host device. getCalls() shows whether the device was asked at all.
    CountingConnection connecting, held;
    host::HostDeviceImpl device(&held);
    ConnectContext context{&device, 0, 0, &connecting};
    EXPECT_TRUE(adaptor_->CancelConnection(false, &context));
    // Without a request even a null context is a success, while the same null with a request fails
    // (see CancelWithNothingToCancelFails). The flag therefore has to be looked at before the
    // context.
    EXPECT_TRUE(adaptor_->CancelConnection(false, nullptr));
    EXPECT_EQ(0, connecting.cancels.load());
    EXPECT_EQ(0, held.cancels.load());
    EXPECT_EQ(0, device.getCalls());
}

TEST_F(Exports, CancelReachesTheConnectionInProgressFirst) {
    CountingConnection connecting, held;
    host::HostDeviceImpl device(&held);
    ConnectContext context{&device, 0, 0, &connecting};
    EXPECT_TRUE(adaptor_->CancelConnection(true, &context));
    EXPECT_EQ(1, connecting.cancels.load());
    EXPECT_EQ(0, held.cancels.load());
    EXPECT_EQ(0, device.getCalls());  // the host device is not asked while a connect runs
    // Cancelling only passes the request on. The entry in the context stays, and the connect that
    // put it there takes it out again when it ends.
    EXPECT_EQ(&connecting, context.connectionInProgress);
}

TEST_F(Exports, CancelFallsBackToTheHostDevicesConnection) {
    CountingConnection held;
    host::HostDeviceImpl device(&held);
    // No connection in progress, so the adaptor has to ask the device, once, and must not replace
    // what the device holds.
    ConnectContext context{&device, 0, 0, nullptr};
    EXPECT_TRUE(adaptor_->CancelConnection(true, &context));
    EXPECT_EQ(1, held.cancels.load());
    EXPECT_EQ(1, device.getCalls());
    EXPECT_EQ(0, device.setCalls());
}

// Three ways to have no target: a context without a device, a device that holds no connection, and
// no context. Only the second gets as far as asking the device.
TEST_F(Exports, CancelWithNothingToCancelFails) {
    ConnectContext noDevice{nullptr, 0, 0, nullptr};
    EXPECT_FALSE(adaptor_->CancelConnection(true, &noDevice));

    host::HostDeviceImpl empty;
    ConnectContext emptyDevice{&empty, 0, 0, nullptr};
    EXPECT_FALSE(adaptor_->CancelConnection(true, &emptyDevice));
    EXPECT_EQ(1, empty.getCalls());

    EXPECT_FALSE(adaptor_->CancelConnection(true, nullptr));
}

// ---------------------------------------------------------------------------------------------------
// Connect and ReleaseConnection argument checks (real connections: connect_* tests)
// ---------------------------------------------------------------------------------------------------

TEST_F(Exports, ReleaseConnectionOfNothingFails) {
    EXPECT_FALSE(adaptor_->ReleaseConnection(nullptr));
    // ReleaseConnection takes the address of the host's pointer, so there are two kinds of
    // nothing: no address, and an address whose pointer is null.
    IDeviceConnection* none = nullptr;
    EXPECT_FALSE(adaptor_->ReleaseConnection(&none));
}

TEST_F(Exports, ConnectWithoutItsRecordsReturnsNull) {
    // A zeroed record is enough, because each case below lacks one argument and Connect has to
    // refuse before it tries to reach a camera.
    auto* record = static_cast<CameraObjectInfo*>(std::calloc(1, sizeof(CameraObjectInfo)));
    ASSERT_NE(nullptr, record);
    host::HostDeviceImpl device;
    ConnectContext context{&device, 0, 0, nullptr};
    ConnectionSettings settings{};
    ConnectionSettings* settingsPtr = &settings;
    ConnectionSettings* nullSettings = nullptr;

    struct Case {
        const char* label;
        CameraObjectInfo* record;
        ConnectContext* context;
        ConnectionSettings** settings;
    };
    // Each case leaves out exactly one argument, so a missing check can't hide behind another.
    // Settings get two cases because they come as a pointer to a pointer, and either level can be
    // null.
    for (const Case& c : {Case{"no record", nullptr, &context, &settingsPtr},
                          Case{"no context", record, nullptr, &settingsPtr},
                          Case{"no settings pointer", record, &context, nullptr},
                          Case{"settings pointer to null", record, &context, &nullSettings}}) {
        EXPECT_EQ(nullptr, adaptor_->Connect(c.record, c.context, c.settings, ConnectModeRemote, nullptr,
                                             nullptr, nullptr, 0, 0))
            << c.label;
    }
    // A refused call leaves no trace: nothing in progress, nothing handed to the device, and no
    // error code, even in the cases where settings were supplied.
    EXPECT_EQ(nullptr, context.connectionInProgress);
    EXPECT_EQ(0, device.setCalls());
    EXPECT_EQ(0u, settings.errorCode);
    std::free(record);
}

// ---------------------------------------------------------------------------------------------------
// Connect against an emulated camera: what the host sees around the connect sequence
// ---------------------------------------------------------------------------------------------------

class ConnectExport : public Exports {
  protected:
    // The servers start before the record is made, because their port numbers go into the address
    // and the record and have to be read from running servers.
    void SetUp() override {
        Exports::SetUp();
        ASSERT_TRUE(adaptor_->Init());
        http_.setDescription(docs_);
        ASSERT_TRUE(http_.start());
        ASSERT_TRUE(camera_.start());
        // Four address octets in reading order, then two port bytes copied as they lie in memory,
        // so in the machine's own byte order. On x86-64 port 8080 (0x1F90) gives 127, 0, 0, 1,
        // 0x90, 0x1F.
        uint8_t address[6] = {127, 0, 0, 1, 0, 0};
        uint16_t port = http_.port();
        std::memcpy(address + 4, &port, 2);
        record_ = adaptor_->GetCameraObjectInfofromDetector(address, kConnectionTypeIp);
        ASSERT_NE(nullptr, record_);
        // Points the record at the port the emulated camera listens on, so that Connect reaches
        // this camera.
        record_->ptpipPort = camera_.ptpipPort();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed part way, so the record may still be
        // null. The detector's single record goes back like an enumeration of one.
        if (record_ != nullptr) adaptor_->ReleaseEnum(record_, 1);
        camera_.stop();
        http_.stop();
        adaptor_->Release();
    }
    IDeviceConnection* connect() {
        // Connect wants the address of a settings pointer. The local pointer can go when the call
        // returns, since the error code is read from settings_ itself.
        ConnectionSettings* settings = &settings_;
        return adaptor_->Connect(record_, &context_, &settings, ConnectModeRemote, nullptr, nullptr, nullptr,
                                 0, 0);
    }
    IDeviceConnection* inProgress() {
        // The field is a plain pointer that Connect changes while a test polls it from another
        // thread, so it is read atomically here. Tests read it directly once Connect has returned.
        return std::atomic_ref<IDeviceConnection*>(context_.connectionInProgress).load();
    }

    emu::DescriptionDocs docs_;
    emu::HttpServer http_;
    emu::Camera camera_;
    CameraObjectInfo* record_ = nullptr;
    host::HostDeviceImpl device_;
    // Refers to device_, so a connection that Connect hands over shows up in device_.connection()
    // and in its call counts.
    ConnectContext context_{&device_, 0, 0, nullptr};
    ConnectionSettings settings_{};
};

TEST_F(ConnectExport, HandsTheConnectionToTheHostDeviceAndReleasesIt) {
    IDeviceConnection* connection = connect();
    ASSERT_NE(nullptr, connection) << "error code 0x" << std::hex << settings_.errorCode;
    EXPECT_EQ(ErrNone, settings_.errorCode);
    // The connection moves from one place to the other: it leaves the context and the device gets
    // it through a single set call. Cancel relies on this, as it tries the context first.
    EXPECT_EQ(nullptr, context_.connectionInProgress);
    EXPECT_EQ(1, device_.setCalls());
    EXPECT_EQ(connection, device_.connection());
    EXPECT_TRUE(camera_.sessionOpen());

    // With no connect running, a cancel goes to the connection the host device holds.
    EXPECT_TRUE(adaptor_->CancelConnection(true, &context_));
    EXPECT_EQ(1, device_.getCalls());

    // Release clears the caller's pointer, which is why the second call finds nothing and fails
    // instead of destroying the object twice.
    EXPECT_TRUE(adaptor_->ReleaseConnection(&connection));
    EXPECT_EQ(nullptr, connection);
    EXPECT_FALSE(adaptor_->ReleaseConnection(&connection));
    // The camera notices the closed session in its own time, so the test waits for up to 5
    // seconds. The predicate ignores the packets and looks at the session state only.
    EXPECT_TRUE(camera_.waitReceived([&](const std::vector<emu::Packet>&) { return !camera_.sessionOpen(); },
                                     std::chrono::seconds(5)));
}

TEST_F(ConnectExport, CameraEventsReachTheHostsCallback) {
    IDeviceConnection* connection = connect();
    ASSERT_NE(nullptr, connection);
    host::EventRecorder recorder;
    // The context pointer given here has to come back with each event; it is the first field of
    // the records compared below.
    connection->SetEventCallback(recorder.context(), host::EventRecorder::function());

    ASSERT_TRUE(camera_.sendEvent(0xC203, {7, 8, 9}));
    ASSERT_TRUE(camera_.sendEvent(0x4002, {5}));  // missing parameters arrive as 0
    // Events arrive asynchronously, so both must be in before the list is read. They are compared
    // by position, which also checks that the sending order is kept.
    ASSERT_TRUE(recorder.waitFor(2, 5000));
    std::vector<host::RecordedEvent> events = recorder.events();
    EXPECT_EQ((host::RecordedEvent{recorder.context(), 0xC203, 7, 8, 9}), events[0]);
    EXPECT_EQ((host::RecordedEvent{recorder.context(), 0x4002, 5, 0, 0}), events[1]);
    // The test never sends this code, so the short wait has to run out without a match.
    EXPECT_FALSE(recorder.waitForCode(0x4004, 1, 50));

    // Released while the recorder still exists: it is a local object and the connection holds its
    // context for callbacks.
    EXPECT_TRUE(adaptor_->ReleaseConnection(&connection));
}

TEST_F(ConnectExport, CancelFromAnotherThreadEndsAWaitingConnect) {
    // A camera that waits for its user to confirm the pairing, with the host willing to wait long.
    camera_.setPairingDelay(120000);
    settings_.pairingWait = 1;
    auto started = std::chrono::steady_clock::now();
    // The lambda works on the fixture's members from a second thread. A future from std::async
    // waits in its destructor, so that thread has ended before TearDown runs, even if an ASSERT
    // leaves the test early.
    std::future<IDeviceConnection*> result = std::async(std::launch::async, [&] { return connect(); });

    // The half-built connection is visible to the host while the camera holds the Init answer back.
    ASSERT_TRUE(camera_.waitReceived(1, std::chrono::seconds(10)));
    // Polls for at most 1000 * 5 ms = 5 seconds. The cancel below needs the pointer to be set;
    // without it the adaptor would turn to the host device, which holds nothing.
    for (int i = 0; i < 1000 && inProgress() == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(nullptr, inProgress());
    EXPECT_EQ(0, device_.setCalls());

    EXPECT_TRUE(adaptor_->CancelConnection(true, &context_));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(15)));
    EXPECT_EQ(nullptr, result.get());
    // The bound shows that the cancel ended the wait, not the end of the pairing delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(nullptr, context_.connectionInProgress);
    EXPECT_EQ(0, device_.setCalls());
    EXPECT_EQ(0, device_.getCalls());  // the connection in progress was reached directly
    camera_.setPairingDelay(0);
}

TEST_F(ConnectExport, FailedIdentityCheckDestroysTheConnection) {
    // Another camera now answers the description documents at the same address.
    emu::DescriptionDocs other = docs_;
    other.macAddress = std::string("00:1a:2b:3c:4d:5f");
    // record_ was made in SetUp while the first documents were being served. Changing the MAC
    // address only now makes the camera differ from the one the host chose.
    http_.setDescription(other);

    EXPECT_EQ(nullptr, connect());
    EXPECT_EQ(ErrDeviceChanged, settings_.errorCode);
    EXPECT_EQ(nullptr, context_.connectionInProgress);
    // The identity check has to come before the handover, or the host device would be left with a
    // pointer to a destroyed connection.
    EXPECT_EQ(0, device_.setCalls());
    // The session had been opened; destroying the object closed it again.
    EXPECT_TRUE(camera_.waitRequest(0x1003, std::chrono::seconds(5)));
    EXPECT_TRUE(camera_.waitReceived([&](const std::vector<emu::Packet>&) { return !camera_.sessionOpen(); },
                                     std::chrono::seconds(5)));
}

TEST_F(ConnectExport, FailedSessionLeavesTheHostDeviceAlone) {
    // Makes the camera refuse the session, so Connect fails at that step and reports it through
    // settings_ with a null result.
    camera_.setSessionAlreadyOpen(true);
    EXPECT_EQ(nullptr, connect());
    EXPECT_EQ(ErrSessionAlreadyOpen, settings_.errorCode);
    EXPECT_EQ(nullptr, context_.connectionInProgress);
    EXPECT_EQ(0, device_.setCalls());
    EXPECT_EQ(nullptr, device_.connection());
}

// ---------------------------------------------------------------------------------------------------
// Discovery and fingerprint exports, as far as the host boundary goes (their own tests: discovery_*)
// ---------------------------------------------------------------------------------------------------

TEST_F(Exports, FingerprintOfAnUnreachableCameraLeavesTheOutputsAlone) {
    // A loopback port nobody listens on: the listener is gone before the call.
    uint16_t closedPort = 0;
    {
        emu::HttpServer probe;
        ASSERT_TRUE(probe.start());
        closedPort = probe.port();
        probe.stop();
    }
    // Buffer and length are filled with recognisable values, so any write by the failing call
    // shows, even one of zeros.
    uint8_t buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    uint32_t length = 0xDEADBEEF;
    const uint32_t loopback = 0x0100007F;  // 127.0.0.1, first octet lowest
    EXPECT_EQ(ErrFingerprint, adaptor_->GetFingerprint(loopback, closedPort, buffer, sizeof buffer, &length));
    EXPECT_EQ(0xDEADBEEFu, length);
    for (uint8_t b : buffer) ASSERT_EQ(0x5A, b);
}

TEST_F(Exports, EnumerationResultGoesBackThroughReleaseEnum) {
    EXPECT_TRUE(adaptor_->ReleaseEnum(nullptr, 5));
    ASSERT_TRUE(adaptor_->Init());
    // A marker that is only compared, never followed. It is not null, so an adaptor that writes
    // null when it finds nothing is caught too.
    auto* untouched = reinterpret_cast<CameraObjectInfo*>(uintptr_t{0x1});
    CameraObjectInfo* records = untouched;
    int32_t n = adaptor_->EnumCameraObjects(&records, 1, 0, 0);
    // The result depends on the network the test runs in, so no fixed count can be expected. Each
    // outcome from -1 upwards is accepted and has its own rule for the pointer below.
    EXPECT_GE(n, -1);
    if (n > 0) {
        ASSERT_NE(untouched, records);
        // The records go back with the same count that the enumeration returned.
        EXPECT_TRUE(adaptor_->ReleaseEnum(records, static_cast<uint32_t>(n)));
    } else {
        EXPECT_EQ(untouched, records);  // nothing found: the host's pointer is not written
    }
    adaptor_->Release();
}

// ---------------------------------------------------------------------------------------------------
// KsCommandData, run through the library's own exported members
// ---------------------------------------------------------------------------------------------------

TEST_F(Exports, KsCommandDataStartsEmpty) {
    host::HostCommandData d(*adaptor_);
    EXPECT_EQ(0u, d->code);
    EXPECT_EQ(0u, d->size);
    EXPECT_EQ(nullptr, d->data);
}

TEST_F(Exports, KsCommandDataCopyOwnsIndependentBytes) {
    host::HostCommandData source(*adaptor_);
    const uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    source->code = 0x1234;
    source->size = 4;
    source->data = static_cast<uint8_t*>(std::malloc(4));  // the member destructor frees it
    std::memcpy(source->data, bytes, 4);
    {
        // The inner scope makes the copy's destructor run while the source is still alive. If both
        // shared one block, the source's bytes would be gone at the check after the scope, and its
        // own destructor would free them again.
        host::HostCommandData copy(*adaptor_, source);
        EXPECT_EQ(0x1234u, copy->code);
        EXPECT_EQ(4u, copy->size);
        ASSERT_NE(nullptr, copy->data);
        EXPECT_NE(source->data, copy->data);
        EXPECT_EQ(0, std::memcmp(bytes, copy->data, 4));
        copy->data[0] = 0;  // writes to the copy stay in the copy
        EXPECT_EQ(0xDE, source->data[0]);
    }
    // The copy is gone; the source still holds its own block.
    EXPECT_EQ(0, std::memcmp(bytes, source->data, 4));
}

TEST_F(Exports, KsCommandDataCopyOfEmptySizeHasNoData) {
    uint8_t hostBuffer[8] = {};
    host::HostCommandData source(*adaptor_);
    source->code = 7;
    source->size = 0;
    source->data = hostBuffer;  // a pointer the copy must not take over
    {
        // The size decides, not the pointer. Had the copy kept hostBuffer, its destructor would
        // pass stack memory to free().
        host::HostCommandData copy(*adaptor_, source);
        EXPECT_EQ(7u, copy->code);
        EXPECT_EQ(0u, copy->size);
        EXPECT_EQ(nullptr, copy->data);
    }
    source->data = nullptr;  // not ours to free
}

TEST_F(Exports, KsCommandDataAssignmentWithoutSourceBytesGivesZeroedBlock) {
    host::HostCommandData source(*adaptor_);
    source->code = 3;
    // The data pointer is still null, so there is nothing to copy from. The target must get 16
    // zeroed bytes of its own, neither reading through null nor leaving a size without a block.
    source->size = 16;  // size without data
    host::HostCommandData target(*adaptor_);
    EXPECT_EQ(target.get(), target.assign(source));  // returns the object itself
    EXPECT_EQ(3u, target->code);
    ASSERT_EQ(16u, target->size);
    ASSERT_NE(nullptr, target->data);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, target->data[i]) << i;
    source->size = 0;
}

TEST_F(Exports, KsCommandDataSelfAssignmentKeepsItsBlock) {
    host::HostCommandData d(*adaptor_);
    d->size = 2;
    d->data = static_cast<uint8_t*>(std::malloc(2));
    d->data[0] = 1;
    d->data[1] = 2;
    // Freeing the old block before copying would destroy the very bytes to be copied. The
    // unchanged address shows that self-assignment keeps the block.
    uint8_t* before = d->data;
    d.assign(d);
    EXPECT_EQ(before, d->data);
    EXPECT_EQ(2u, d->size);
    EXPECT_EQ(1, d->data[0]);
    EXPECT_EQ(2, d->data[1]);
}

TEST_F(Exports, KsCommandDataDestructorReleasesAndClears) {
    // Raw storage instead of HostCommandData, so that construction and destruction are explicit
    // calls and the field can be examined after the destructor has run.
    alignas(KsCommandData) unsigned char storage[sizeof(KsCommandData)];
    auto* d = reinterpret_cast<KsCommandData*>(storage);
    adaptor_->ksConstruct(d);
    d->size = 32;
    d->data = static_cast<uint8_t*>(std::malloc(32));
    adaptor_->ksDestroy(d);  // a leak here shows under the sanitizer build
    EXPECT_EQ(nullptr, d->data);
}

// ---------------------------------------------------------------------------------------------------
// IDeviceConnection binding order
// ---------------------------------------------------------------------------------------------------

// Virtual-table index of a member function (Itanium C++ ABI on x86-64: a virtual member pointer holds
// 1 + the byte offset of its entry).
template <typename F>
long vtableIndex(F fn) {
    // Mirrors the two words of a member pointer in this ABI: the function part and the adjustment
    // of `this`. The assertion below stops the build if the sizes differ.
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof(F) == sizeof(Raw));
    std::memcpy(&raw, &fn, sizeof raw);
    // A non-virtual function has its even address here instead of an odd offset. It gives -1,
    // which matches no slot.
    if ((raw.ptr & 1) == 0) return -1;
    // Slot 22 lies at byte 176, so the member pointer holds 177 and (177 - 1) / 8 gives 22.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

TEST(DeviceConnectionSlots, DeclaredInTheHostsBindingOrder) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "member pointer layout checked on x86-64 only";
#else
    using I = IDeviceConnection;
    // The host's slot n sits at entry n: slot 0 is one entry, not g++'s two destructor entries.
#define SLOT(n, name) \
    { n, #name, vtableIndex(&I::name) }
    // `slot` is the number the host binds to, `index` the one measured from the interface's
    // declaration.
    struct Slot {
        long slot;
        const char* name;
        long index;
    };
    // The order is a binary contract: a virtual function inserted in the middle moves all later
    // ones. One more in front of GetImage would put it at 15 while the host still calls 14. A new
    // function belongs at the end, with a row here and a higher count below.
    const Slot slots[] = {
        SLOT(0, Destroy),
        SLOT(1, ReservedSlot1),
        SLOT(2, GetConnectPorts),
        SLOT(3, GetExtDeviceInfoVersion),
        SLOT(4, GetVendorProtocolVersion),
        SLOT(5, GetDeviceInfoData),
        SLOT(6, ReservedSlot6),
        SLOT(7, GetProperty),
        SLOT(8, SetProperty),
        SLOT(9, SetPropertyData),
        SLOT(10, SendControlCommand),
        SLOT(11, SendControlCommandData),
        SLOT(12, GetFtpDisplayNameList),
        SLOT(13, GetImageInfo),
        SLOT(14, GetImage),
        SLOT(15, GetImageAndInfo),
        SLOT(16, ReleaseImageData),
        SLOT(17, SetTransferSetting),
        SLOT(18, GetImagePart),
        SLOT(19, GetLiveViewImageSize),
        SLOT(20, GetLiveView),
        SLOT(21, SetEventCallback),
        SLOT(22, Cancel),
        SLOT(23, SetSdkOsInfo),
        SLOT(24, SetContentsTransferMode),
        SLOT(25, GetStorageIDs),
        SLOT(26, GetObjectHandles),
        SLOT(27, GetObjectPropValue),
        SLOT(28, GetObjectPropList),
        SLOT(29, GetContentsBody),
        SLOT(30, GetThumbnail),
        SLOT(31, GetSetupFileInfo),
        SLOT(32, GetSetupFile),
        SLOT(33, SetSetupFile),
        SLOT(34, SetUploadData),
        SLOT(35, ControlUploadData),
        SLOT(36, GetDisplayStringList),
        SLOT(37, GetLensInformation),
        SLOT(38, GetOperationResultsSupported),
        SLOT(39, GetFTPTransferSettingFileInfo),
        SLOT(40, GetFTPTransferSettingFile),
        SLOT(41, SetFTPTransferSettingFile),
        SLOT(42, SetFTPSettingFilePassword),
        SLOT(43, GetFTPSettingList),
        SLOT(44, SetFTPSettingList),
        SLOT(45, GetFTPJobList),
        SLOT(46, SetFTPJobList),
        SLOT(47, DeleteSuspendResumeFTPJobList),
        SLOT(48, SetFTPSettingListWithResult),
        SLOT(49, GetPresetInfoList),
        SLOT(50, GetOSDImage),
        SLOT(51, GetDisplayFTPResult),
        SLOT(52, GetRestrictionInfo),
        SLOT(53, GetDeviceDescriptionFile),
        SLOT(54, GetCapturedDateList),
        SLOT(55, GetContentsInfoList),
        SLOT(56, GetContentsData),
        SLOT(57, GetContentsCompressedData),
        SLOT(58, ControlPlayback),
        SLOT(59, GetMoviePlaybackInfo),
        SLOT(60, RequestFirmwareUpdateCheck),
        SLOT(61, SetFirmwareUpdateMode),
        SLOT(62, GetFirmwareUpdaterInfo),
        SLOT(63, UploadPartialData),
        SLOT(64, ControlPTZF),
        SLOT(65, PresetPTZF),
        SLOT(66, SetTimeZoneSetting),
        SLOT(67, GetTimeZoneSetting),
        SLOT(68, DeleteRemoteTransferContentsFile),
        SLOT(69, DownloadData),
        SLOT(70, SetEframingInfo),
        SLOT(71, GetSingleProperty),
        SLOT(72, StartHttpLiveView),
        SLOT(73, WaitHttpLiveViewReady),
        SLOT(74, StopHttpLiveView),
        SLOT(75, GetHttpLiveViewBufferSize),
        SLOT(76, GetHttpLiveViewFrame),
        SLOT(77, GetStreamingSettingList),
        SLOT(78, SetStreamingSettingList),
        SLOT(79, GetExtDeviceInfoData),
        SLOT(80, IsOperationSupported),
        SLOT(81, ControlSynchronizedRelease),
        SLOT(82, SendSynchronizedReleaseInformation),
        SLOT(83, GetSynchronizedReleaseInformation),
        SLOT(84, GetDeviceLog),
        SLOT(85, GetAdaptorParameters),
    };
#undef SLOT
    // Slots 0 to 85 make 86 rows. The loop checks only the rows present, so a forgotten one would
    // go unnoticed without this count.
    ASSERT_EQ(86u, std::size(slots));
    for (const Slot& s : slots) EXPECT_EQ(s.slot, s.index) << "slot " << s.slot << " " << s.name;
    // HostDevice is called in the other direction, by the adaptor on an object of the host, so its
    // order is just as binding. Nothing may come before these two entries.
    EXPECT_EQ(0, vtableIndex(&HostDevice::GetDeviceConnection));
    EXPECT_EQ(1, vtableIndex(&HostDevice::SetDeviceConnection));
#endif
}

// Watches its own end: slot 0 must run the whole destructor and, with the flag, free the memory.
class DestroyWatch : public host::NullDeviceConnection {
  public:
    // The count lives outside the object, because it has to be readable after the object's memory
    // is gone.
    explicit DestroyWatch(int* destroyed) : destroyed_(destroyed) {}
    ~DestroyWatch() override { ++*destroyed_; }
    void Cancel() override { ++cancels; }
    int cancels = 0;

  private:
    int* destroyed_;
};

// The function at byte 8 * slot of the object's table.
template <typename Fn>
Fn rawEntry(IDeviceConnection* c, size_t slot) {
    // The first word of the object is the pointer to its table. The entry is then read as plain
    // bytes, without the compiler's knowledge of the class, much as a host that binds by slot
    // number does.
    const unsigned char* table = *reinterpret_cast<unsigned char* const*>(c);
    Fn fn;
    std::memcpy(&fn, table + 8 * slot, sizeof fn);
    return fn;
}

using DestroyEntry = void* (*)(IDeviceConnection*, uint32_t);

TEST(DeviceConnectionSlots, RawTableEntriesSitAtEightBytesPerSlot) {
    int destroyed = 0;
    auto* conn = new DestroyWatch(&destroyed);
    IDeviceConnection* iface = conn;
    // The object is passed explicitly as first argument, where a member function expects `this` in
    // this ABI. Entry 22 lies at byte 176 and has to land in DestroyWatch's Cancel.
    rawEntry<void (*)(IDeviceConnection*)>(iface, 22)(iface);
    EXPECT_EQ(1, conn->cancels);
    EXPECT_EQ(0u, rawEntry<uint32_t (*)(IDeviceConnection*)>(iface, 1)(iface));  // the interface's own body
    EXPECT_FALSE(rawEntry<bool (*)(IDeviceConnection*, uint16_t)>(iface, 80)(iface, 0x1001));

    // Flags 0 destroys in place; the memory stays the caller's.
    alignas(DestroyWatch) unsigned char place[sizeof(DestroyWatch)];
    // Built in a stack buffer, so slot 0 must run the destructor without freeing. With the free
    // flag set, it would hand stack memory to the allocator.
    IDeviceConnection* inPlace = new (place) DestroyWatch(&destroyed);
    EXPECT_EQ(static_cast<void*>(inPlace), rawEntry<DestroyEntry>(inPlace, 0)(inPlace, 0));
    EXPECT_EQ(1, destroyed);

    // Flags 1 as the host calls it; a leak or a partial destructor shows under the sanitizer build.
    EXPECT_EQ(static_cast<void*>(iface), rawEntry<DestroyEntry>(iface, 0)(iface, kDestroyFreeMemory));
    EXPECT_EQ(2, destroyed);
}

TEST(DeviceConnectionSlots, HostHelperDestroysThroughSlotZero) {
    int destroyed = 0;
    {
        // Takes over an object made with new and destroys it when the scope ends. The count of
        // exactly 1 afterwards rules out both a leak and a second destruction.
        host::OwnedConnection held(new DestroyWatch(&destroyed));
        EXPECT_EQ(0, destroyed);
    }
    EXPECT_EQ(1, destroyed);
    host::destroyConnection(nullptr);  // nothing held, nothing done
}

}  // namespace
