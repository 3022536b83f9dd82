// A transport with an open session to an emulated camera on loopback, and the lines it logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "platform/platform.h"
#include "ptpip/operations.h"
#include "ptpip/ptpip_connection.h"
#include "support/log.h"

namespace opstest {

// Collects every debug-output line as UTF-8 while alive.
class LogCapture {
  public:
    LogCapture() { plat::setDebugSink(&LogCapture::sink, this); }
    ~LogCapture() { plat::setDebugSink(nullptr, nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.clear();
    }
    // Lines that end with text (the prefix depends on the target).
    size_t countEndingWith(const std::string& text) const {
        std::lock_guard<std::mutex> lk(mu_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        });
    }

    size_t countContaining(const std::string& text) const {
        std::lock_guard<std::mutex> lk(mu_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

  private:
    static void sink(const char16_t* line, std::size_t len, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::string s = plat::wideToNarrow(line, len);
        std::lock_guard<std::mutex> lk(self->mu_);
        self->lines_.push_back(std::move(s));
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class OperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ts::resetOperationTiming();
        ts::resetPtpipTiming();
        // The event reader's readiness wait bounds how long disconnect waits for it; keep teardown short.
        ts::ptpipTiming().eventWaitMs = 20;
        ASSERT_TRUE(camera.start());
        target.mask = 0x00FFF000;
        conn.setLogTarget(&target);
        const uint16_t ports[4] = {22, 64321, camera.ptpipPort(), 8080};
        ASSERT_EQ(conn.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0), ts::PTPIP_OK);
        ASSERT_EQ(conn.openSession(0), ts::PTPIP_OK);
        camera.clearReceived();
        log.clear();
    }
    void TearDown() override {
        conn.disconnect();
        camera.stop();
        ts::resetOperationTiming();
        ts::resetPtpipTiming();
    }

    // The only OperationRequest since the last clear, with its data-out phase when it has one.
    emu::Packet onlyRequest() {
        std::vector<emu::Packet> r = camera.requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? emu::Packet{} : r.back();
    }

    LogCapture log;
    emu::Camera camera;
    ts::LogTarget target;
    ts::ptpipconnection conn;
};

}  // namespace opstest
