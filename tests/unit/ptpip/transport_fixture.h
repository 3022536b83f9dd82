// A transport connected to an emulated camera on loopback, with captured log lines and events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "platform/platform.h"
#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"
#include "support/log.h"

namespace ptptest {

// Every debug-output line of the process while a LogCapture lives.
class LogCapture {
  public:
    // The sink gets this object as its context, so the capture must stay at one address while it
    // is registered. The destructor clears the sink and does not restore an earlier one.
    LogCapture() { plat::setDebugSink(&LogCapture::sink, this); }
    ~LogCapture() { plat::setDebugSink(nullptr, nullptr); }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

  private:
    // Runs on whichever thread writes the line, which is why the readers and this function share
    // the mutex.
    static void sink(const char16_t* line, size_t len, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(plat::wideToNarrow(line, len));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Event {
    uint64_t context;
    uint16_t code;
    uint32_t p1, p2, p3;
};

// Collects callback calls; one recorder per test, reached through the context value.
class EventRecorder {
  public:
    static void callback(uint64_t ctx, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
        // The context value is the recorder's own address from context(), so the recorder must
        // stay alive for as long as the transport can call back.
        auto* self = reinterpret_cast<EventRecorder*>(static_cast<uintptr_t>(ctx));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({ctx, code, p1, p2, p3});
        self->cv_.notify_all();
    }
    uint64_t context() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
    // Waits for at least n events in total, including those that came before the call. Returns
    // false when ms run out first.
    bool waitCount(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_.size() >= n; });
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so a test can walk it while further events arrive.
        return events_;
    }
    size_t count(uint16_t code) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += e.code == code;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

inline emu::CameraConfig looseConfig() {
    emu::CameraConfig c;
    // Without the session requirement a test can send its own requests right after open(), and the
    // camera's record is free of start-up traffic.
    c.requireSession = false;
    return c;
}

class Rig {
  public:
    explicit Rig(emu::CameraConfig config = {}) : camera(std::move(config)) {
        // The timings are shared by the process, so they are reset on both ends of a test. A test
        // must shorten them after it has made its Rig, or this call undoes the change.
        ts::resetPtpipTiming();
        started = camera.start();
        transport.setLogTarget(&log);
    }
    ~Rig() { ts::resetPtpipTiming(); }

    ts::PtpipResult open(uint8_t pairingWait = 0) {
        const uint16_t ports[4] = {22, 64321, camera.ptpipPort(), 8080};
        return transport.openPTPIP("127.0.0.1", pairingWait, 0, ports, 4, 0);
    }
    ts::PtpipResult openAll() {
        const ts::PtpipResult r = open();
        return r != ts::PTPIP_OK ? r : transport.openSession(0);
    }
    ts::PtpipResult request(uint16_t code, std::vector<uint32_t> params, std::vector<uint8_t>* data = nullptr,
                            uint32_t timeoutMs = ts::PTPIP_TIMEOUT_DEFAULT_MS, uint32_t* resp = nullptr,
                            uint32_t* respCount = nullptr) {
        uint8_t* block = nullptr;
        uint64_t size = 0;
        const ts::PtpipResult r =
            transport.sendCmdReq(code, params.data(), static_cast<uint32_t>(params.size()), &block, &size,
                                 timeoutMs, resp, respCount);
        lastSize = size;
        lastBlockNull = block == nullptr;
        if (data) data->assign(block, block + (block ? size : 0));
        ts::ptpipconnection::releaseData(block);
        return r;
    }

    LogCapture logs;
    ts::LogTarget log{0x1234, 0x7000};
    emu::Camera camera;  // outlives the transport, so its disconnect reaches the camera
    ts::ptpipconnection transport;
    bool started = false;
    uint64_t lastSize = 0;
    bool lastBlockNull = true;
};

// Lays the words out low byte first. The first word is the packet's claimed length and is not
// checked against the bytes produced, which lets tests send packets that lie about their size.
inline std::vector<uint8_t> raw(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}

// An OperationResponse as the camera would send it.
inline std::vector<uint8_t> response(uint16_t code, uint32_t tid, std::vector<uint32_t> params = {}) {
    // The fixed part is 8 header bytes, 2 for the code and 4 for the transaction id; one parameter
    // makes 18.
    std::vector<uint8_t> b(14 + 4 * params.size());
    ts::ptpip::writeU32(b.data(), static_cast<uint32_t>(b.size()));
    ts::ptpip::writeU32(b.data() + 4, 7);
    ts::ptpip::writeU16(b.data() + 8, code);
    ts::ptpip::writeU32(b.data() + 10, tid);
    for (size_t i = 0; i < params.size(); ++i) ts::ptpip::writeU32(b.data() + 14 + 4 * i, params[i]);
    return b;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

inline uint64_t nowMs() {
    return plat::monotonicMs();
}

}  // namespace ptptest
