// The event channel and the link-health pseudo events: probes both ways, event delivery, the stalled
// and recovered notifications, and disconnect against an event thread stuck in the host's callback.
#include <gtest/gtest.h>

#include <thread>

#include "transport_fixture.h"

using namespace ptptest;
using emu::Answer;
using emu::Channel;

namespace {

// The fixed part takes 14 bytes: length 4, type 4, code 2 and transaction id 4. Each parameter
// adds 4, so two of them make 22. A nonzero length replaces only the number in the header; the
// bytes sent stay the same.
std::vector<uint8_t> eventPacket(uint16_t code, std::vector<uint32_t> params, uint32_t length = 0) {
    std::vector<uint8_t> b(14 + 4 * params.size());
    ts::ptpip::writeU32(b.data(), length ? length : static_cast<uint32_t>(b.size()));
    ts::ptpip::writeU32(b.data() + 4, 8);
    ts::ptpip::writeU16(b.data() + 8, code);
    ts::ptpip::writeU32(b.data() + 10, 0xFFFFFFFF);
    for (size_t i = 0; i < params.size(); ++i) ts::ptpip::writeU32(b.data() + 14 + 4 * i, params[i]);
    return b;
}

class EventsTest : public ::testing::Test {
  protected:
    // The callback is set after the channels are open, so the recorder sees only what happens from
    // then on. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(rig.started);
        ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
        rig.transport.setEventCallback(recorder.context(), &EventRecorder::callback);
    }
    Rig rig;
    EventRecorder recorder;
};

}  // namespace

TEST_F(EventsTest, ProbeFromTheCameraIsAnsweredWithEightBytes) {
    ASSERT_TRUE(rig.camera.sendProbeRequest());
    // The answer is sent by the transport's event thread at some later moment, so the test waits
    // for it before it looks at the bytes.
    ASSERT_TRUE(rig.camera.waitReceived([](const std::vector<emu::Packet>& all) {
        for (const auto& p : all)
            if (p.channel == Channel::Event && p.type == emu::kProbeResponse) return true;
        return false;
    }));
    for (const auto& p : rig.camera.received(Channel::Event)) {
        if (p.type == emu::kProbeResponse) {
            // A bare header in little-endian order: length 8, type 0x0E and no payload.
            EXPECT_EQ(p.raw, (std::vector<uint8_t>{0x08, 0, 0, 0, 0x0E, 0, 0, 0}));
        }
    }
    EXPECT_TRUE(recorder.events().empty());  // probes are not events
}

TEST_F(EventsTest, EventsReachTheCallbackWithUpToThreeParameters) {
    ASSERT_TRUE(rig.camera.sendEvent(0xC201, {7, 8}));
    // Only the first three of the five parameters are passed on. Missing ones arrive as zero, so
    // {7, 8} becomes 7, 8, 0.
    ASSERT_TRUE(rig.camera.sendEvent(0xC203, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(rig.camera.sendEvent(0x4002, {}));
    // The callback runs on the event thread; reading the list before the third event has arrived
    // would make the result a matter of timing.
    ASSERT_TRUE(recorder.waitCount(3));
    auto ev = recorder.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].context, recorder.context());
    EXPECT_EQ(ev[0].code, 0xC201);
    EXPECT_EQ((std::vector<uint32_t>{ev[0].p1, ev[0].p2, ev[0].p3}), (std::vector<uint32_t>{7, 8, 0}));
    EXPECT_EQ((std::vector<uint32_t>{ev[1].p1, ev[1].p2, ev[1].p3}), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ((std::vector<uint32_t>{ev[2].p1, ev[2].p2, ev[2].p3}), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(EventsTest, FramingErrorsResynchroniseAndBackToBackEventsKeepTheirOrder) {
    std::vector<uint8_t> bytes = ts::ptpip::buildProbeRequest();
    // Only the first four bytes are kept and overwritten, then the packet grows back to eight,
    // which gives a complete header with an impossible length and the event type. The reader has
    // to drop exactly these 8 bytes, since the next header follows directly.
    bytes.resize(4);
    ts::ptpip::writeU32(bytes.data(), 0x200000);  // an oversized length: header dropped
    bytes.resize(8);
    ts::ptpip::writeU32(bytes.data() + 4, 8);
    append(bytes, eventPacket(0x4004, {1}));
    append(bytes, eventPacket(0x4006, {2}));
    // A length of 0 is less than the header itself. A reader that moved on by the stated length
    // would stay on the spot, so these 8 bytes must be dropped as well for the last event to be
    // found.
    std::vector<uint8_t> zero(8, 0);  // a length of 0
    append(bytes, zero);
    append(bytes, eventPacket(0x4002, {3}));
    // Everything goes out in one call, so several events may reach the reader together and must
    // still be delivered one by one in order.
    ASSERT_TRUE(rig.camera.sendRawEvent(bytes));
    ASSERT_TRUE(recorder.waitCount(3));
    auto ev = recorder.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].code, 0x4004);
    EXPECT_EQ(ev[1].code, 0x4006);
    EXPECT_EQ(ev[2].code, 0x4002);
    EXPECT_EQ(ev[2].p1, 3u);
}

TEST_F(EventsTest, WithoutCallbackEventsAreReadAndDropped) {
    rig.transport.setEventCallback(0, nullptr);
    ASSERT_TRUE(rig.camera.sendEvent(0xC201, {1}));
    // A probe behind the event shows that the reader went past it.
    ASSERT_TRUE(rig.camera.sendProbeRequest());
    EXPECT_TRUE(rig.camera.waitReceived([](const std::vector<emu::Packet>& all) {
        for (const auto& p : all)
            if (p.type == emu::kProbeResponse) return true;
        return false;
    }));
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(EventsTest, StalledThenRecoveredWithShortenedTimings) {
    ts::ptpipTiming().selectSliceMs = 20;  // idle "seconds" of 200 ms
    ts::ptpipTiming().stallMs = 300;
    Answer slow;
    // With these timings the stall is due after one idle period of 200 ms plus 300 ms, about 500
    // ms in. The answer takes 1200 ms, which leaves ample time for a second report, and there must
    // be none.
    slow.delayMs = 1200;
    rig.camera.pushAnswer(0x9207, slow);
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    // The slow answer succeeded: that already tells the host the link is back.
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_RECOVERED), 1u);
    // A request on a healthy link must not report the recovery again, so the count stays at one.
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_RECOVERED), 1u);
    for (const auto& e : recorder.events()) {
        // The OR is zero only when all three parameters are.
        EXPECT_EQ(e.p1 | e.p2 | e.p3, 0u);
        EXPECT_EQ(e.context, recorder.context());
    }
    EXPECT_TRUE(rig.logs.contains("Network error recovered"));
}

TEST_F(EventsTest, StallAfterFiveSecondsAtTheRealValue) {
    Answer slow;
    slow.delayMs = 7200;  // the stall shows after the first idle second plus 5 s
    rig.camera.pushAnswer(0x9207, slow);
    // The request blocks this thread until the answer comes, so a second one has to look at the
    // recorder in the meantime.
    std::thread watcher([&] {
        // Before the stall threshold nothing is reported.
        plat::sleepMs(4500);
        EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 0u);
    });
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    watcher.join();
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_RECOVERED), 1u);
}

TEST_F(EventsTest, DisconnectAndDataErrorsReportDownAndStalled) {
    Answer bad = Answer::withData(std::vector<uint8_t>(10, 1));
    // Ten bytes are sent and twenty announced, so the data phase ends short; that is a data error
    // and is reported as a stall, not as a lost link.
    bad.announcedTotal = 20;
    rig.camera.pushAnswer(0x1009, bad);
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}), ts::PTPIP_ERR_DATA);
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    Answer silent;
    silent.silent = true;
    rig.camera.pushAnswer(0x9207, silent);
    std::thread closer([&] {
        // The channel is closed only once the request has arrived. Closing earlier could make the
        // send fail, which is a different error from losing the link while waiting for the answer.
        rig.camera.waitRequest(0x9207);
        rig.camera.closeCommandChannel();
    });
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_ERR_DISCONNECTED);
    closer.join();
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_DOWN), 1u);
    EXPECT_EQ(rig.transport.networkState(), ts::PTPIP_ERR_DISCONNECTED);
}

TEST_F(EventsTest, OneProbeOutstandingWhileTheCameraIgnoresIt) {
    emu::Faults f;
    // Without an answer the first probe stays outstanding, and no other may be sent while it does.
    // The 1100 ms below cover about five idle periods of 200 ms, so a missing check would show as
    // several probes.
    f.answerProbes = false;
    rig.camera.setFaults(f);
    ts::ptpipTiming().selectSliceMs = 20;
    Answer slow;
    slow.delayMs = 1100;  // several idle "seconds"
    rig.camera.pushAnswer(0x9207, slow);
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    size_t probes = 0;
    // The comparison adds 1 for each probe request and 0 for any other packet.
    for (const auto& p : rig.camera.received(Channel::Event)) probes += p.type == emu::kProbeRequest;
    EXPECT_EQ(probes, 1u);
}

TEST_F(EventsTest, AnsweredProbesAreSentAgain) {
    ts::ptpipTiming().selectSliceMs = 20;
    Answer slow;
    slow.delayMs = 1100;
    rig.camera.pushAnswer(0x9207, slow);
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    size_t probes = 0;
    for (const auto& p : rig.camera.received(Channel::Event)) probes += p.type == emu::kProbeRequest;
    // Only a lower bound, because the number of idle periods that fit into the delay depends on
    // scheduling.
    EXPECT_GE(probes, 2u);  // the event thread cleared the flag when each answer came
}

// ---------------------------------------------------------------------------------------------------
// Disconnect while the event thread hangs in the callback
// ---------------------------------------------------------------------------------------------------

namespace {

// Lives for the whole process: a thread left behind by disconnect may still return into it.
struct StuckCallback {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;

    static void callback(uint64_t ctx, uint16_t, uint32_t, uint32_t, uint32_t) {
        // The callback interface carries a 64-bit number as its context, so the object's address
        // travels as an integer and is turned back here.
        auto* self = reinterpret_cast<StuckCallback*>(static_cast<uintptr_t>(ctx));
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->cv.notify_all();
        // The wait gives up the mutex while it blocks; that is what lets waitEntered and letGo
        // take it while the callback hangs.
        self->cv.wait(lock, [&] { return self->release; });
    }
    // The object is shared by the tests of this process. With release still true from an earlier
    // run the callback would return at once and nothing would hang.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = false;
        release = false;
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives false after ten seconds, so an event that never arrives fails the test instead of
        // blocking it.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        cv.notify_all();
    }
};

StuckCallback* stuck() {
    static StuckCallback* s = new StuckCallback;  // never destroyed, on purpose
    return s;
}

// Returns how many milliseconds disconnect took with the event thread held in the callback. A
// threadStopMs of 0 means that the transport's own value is left in place.
uint64_t disconnectWithStuckThread(uint32_t threadStopMs) {
    Rig rig;
    EXPECT_EQ(rig.openAll(), ts::PTPIP_OK);
    if (threadStopMs) ts::ptpipTiming().threadStopMs = threadStopMs;
    // Must come before the callback is set and the event is sent, or it could wipe out the entered
    // flag of this run.
    stuck()->reset();
    rig.transport.setEventCallback(reinterpret_cast<uintptr_t>(stuck()), &StuckCallback::callback);
    EXPECT_TRUE(rig.camera.sendEvent(0xC201, {1}));
    // Disconnect may start only when the thread is known to be inside the callback; before that it
    // could still stop normally, and the time measured would say nothing about the bound.
    EXPECT_TRUE(stuck()->waitEntered());
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_OK);
    const uint64_t took = nowMs() - t0;
    // The session was still closed on the command channel.
    EXPECT_TRUE(rig.camera.waitRequest(0x1003));
    stuck()->letGo();  // the left-behind thread now ends on its own
    return took;
}

}  // namespace

TEST(EventThread, DisconnectReturnsWithinItsBoundWhenTheCallbackHangs) {
    const uint64_t took = disconnectWithStuckThread(400);
    // The lower limit proves that disconnect did wait for the thread, with 20 ms of slack for the
    // clock; the upper one proves that it gave up.
    EXPECT_GE(took, 380u);
    EXPECT_LT(took, 3000u);
}

TEST(EventThread, DisconnectGivesUpAfterTwelveSecondsAtTheRealValue) {
    const uint64_t took = disconnectWithStuckThread(0);
    EXPECT_GE(took, 11900u);
    EXPECT_LT(took, 15000u);
}

TEST(EventThread, NormalDisconnectStopsTheThreadPromptly) {
    Rig rig;
    ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_OK);
    EXPECT_LT(nowMs() - t0, 2500u);  // the reader wakes at least once a second
    EXPECT_TRUE(rig.logs.contains("DisConnect PTP-IP OK."));
}

TEST(EventThread, DisconnectOfAnUnopenedTransport) {
    Rig rig;
    // With nothing to close the call still counts as a success; only the log tells that there was
    // no socket.
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_OK);
    EXPECT_TRUE(rig.logs.contains("Disconnect Error. Socket Error"));
}

TEST(EventThread, CloseSessionFailureIsReported) {
    Rig rig;
    ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
    // The camera refuses the closing request with a code other than the 0x2001 of a normal answer,
    // and disconnect has to pass that on as its result.
    rig.camera.setAnswer(0x1003, Answer::code(0x2002));
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_ERR_CLOSE_SESSION);
}

TEST_F(EventsTest, FailedSendReportsStalledOnce) {
    rig.camera.closeCommandChannel();
    ts::PtpipResult r = ts::PTPIP_OK;
    // The first write after the camera's close may still be accepted; the reset refuses the next one.
    for (int i = 0; i < 5 && r != ts::PTPIP_ERR_SEND; ++i) r = rig.request(0x9207, {1}, nullptr, 200);
    EXPECT_EQ(r, ts::PTPIP_ERR_SEND);
    // A further failure on the same dead link returns the error again but must not notify the host
    // a second time, so the count below stays at one.
    EXPECT_EQ(rig.request(0x9207, {1}, nullptr, 200), ts::PTPIP_ERR_SEND);
    EXPECT_EQ(recorder.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    EXPECT_TRUE(rig.logs.contains("ptpipconnection::sendcommand(): send() failed."));
}
