// Shared pieces of the device tests: a camera record built from an emulated camera's description, the
// connect records, and a log sink that keeps the lines.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_connection_ptp.h"
#include "discovery/description.h"
#include "emulator/camera.h"
#include "platform/platform.h"
#include "ts_ptp_ip/result_codes.h"

namespace devtest {

using namespace vantor_kestrel;

inline const char kUdn[] = "00000000-0000-1010-8000-0123456789ab";
inline const char kPairing[] = "Necessary";

// A record as the record builder makes it, pointing at the camera's PTP/IP port.
struct Record {
    // Owns the blob inside it. The fields the constructor does not set stay 0, and a port of 0
    // makes the connection use its default.
    CameraObjectInfo info{};

    explicit Record(uint16_t ptpipPort, const char* location = "", const uint8_t* mac = nullptr) {
        std::memset(&info, 0, sizeof(info));
        ts::DescriptionFields f{};
        std::strcpy(f.friendlyName, "Emulated Camera");
        std::strcpy(f.modelName, "ZRDA-2");
        std::strcpy(f.udn, kUdn);
        std::strcpy(f.pairingNecessity, kPairing);
        std::strcpy(f.firmwareVersion, "2.00");
        std::strcpy(f.mediaServerSupport, "Enable");
        if (mac) std::memcpy(f.macAddress, mac, 6);
        ts::DeviceDescription desc;
        uint32_t loopback = 0;
        plat::parseIPv4("127.0.0.1", &loopback);
        ts::fillDescription(desc, loopback, f, location);
        // Writes blobSize together with the blob. The two must agree, as a record whose size
        // differs from the one in the blob does not connect.
        info.blob = ts::serializeDescription(desc, &info.blobSize);
        info.blobKind = kBlobKindDescription;
        info.ptpipPort = ptpipPort;
    }
    ~Record() { std::free(info.blob); }
    // A copy would hold the same blob pointer, and both destructors would free it.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
};

// Connection settings with their GUID and the pointer that connectSequence takes. Use it in place:
// ptr and initiatorGuid point into this object, and a copy would still point into the first one.
struct Settings {
    ConnectionSettings s{};
    ConnectionSettings* ptr = &s;
    uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Settings() {
        // Has to come before the GUID pointer is set, or it would erase it.
        std::memset(&s, 0, sizeof(s));
        s.initiatorGuid = guid;
    }
};

// Collects the debug-output lines while it lives.
class LogSink {
  public:
    // The sink is one global hook, and the destructor clears it without restoring a previous one,
    // so keep a single LogSink alive at a time.
    LogSink() { plat::setDebugSink(&LogSink::take, this); }
    ~LogSink() { plat::setDebugSink(nullptr, nullptr); }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lk(mu_);
        size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

  private:
    // Static, because the hook takes a plain function; the object comes back through ctx. Lines
    // may arrive from several threads, so the list is changed under the lock, and the conversion
    // is done before taking it.
    static void take(const char16_t* line, size_t len, void* ctx) {
        auto* self = static_cast<LogSink*>(ctx);
        std::string narrow = plat::wideToNarrow(line, len);
        std::lock_guard<std::mutex> lk(self->mu_);
        self->lines_.push_back(std::move(narrow));
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Every log category the adaptor writes.
constexpr uint32_t kAllLogs = 0x00FFF000u;

inline ConnectContext context(uint32_t mask = 0) {
    ConnectContext ctx{};
    // Not a real object, just a number that is easy to recognize: it shows up as device id 0x1234
    // and as [Dev:1234] in log lines.
    ctx.hostDevice = reinterpret_cast<HostDevice*>(uintptr_t{0x1234});
    ctx.logMask = mask;
    return ctx;
}

// Connects without credentials and therefore without SSH. When no context is given, a local one
// with mask 0 serves for the call.
inline uint32_t connect(DeviceConnectionPTP& conn, Record& rec, Settings& settings, uint32_t mode = 0,
                        ConnectContext* ctx = nullptr) {
    ConnectContext local = context();
    return conn.connectSequence(&rec.info, ctx ? ctx : &local, &settings.ptr, mode, nullptr, nullptr, nullptr,
                                0, 0);
}

// Request codes the camera saw, in order.
inline std::vector<uint16_t> codes(const emu::Camera& cam) {
    std::vector<uint16_t> out;
    for (const auto& p : cam.requests()) out.push_back(p.code);
    return out;
}

// Reads up to the first zero unit, so the field must be terminated.
inline std::u16string field(const char16_t* text) {
    return std::u16string(text);
}

}  // namespace devtest
