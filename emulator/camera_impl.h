// Inside of the emulated camera, shared by its source files: one per concern (camera.cpp: start, stop and
// the scripting surface; session.cpp: accepting, framing, the Init handshakes, sessions and answering;
// recording.cpp: what the camera received; storage.cpp: objects; properties.cpp: device properties;
// events.cpp: the event channel). Not for tests: they use camera.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "emulator/camera.h"
#include "emulator/ptpip_packets.h"

namespace emu {

constexpr size_t kWriteChunk = 4u << 20;

struct Conn {
    uint32_t id = 0;
    std::mutex sendMu;  // guards fd's closing and every write
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    uint64_t bytesSent = 0;  // under sendMu
    // Set by the connection's own thread once its channel is known.
    std::atomic<int> channel{-1};  // -1 unknown, 0 command, 1 event
    std::atomic<uint32_t> connectionNumber{0};
    std::atomic<bool> sessionOpen{false};
    std::atomic<bool> eventUp{false};
    uint32_t startupPhase = 0;
    uint32_t packetsReceived = 0;
    std::atomic<uint64_t> bytesRead{0};
    // When the kernel took in the bytes of the last read (its receive timestamp), on the steady clock.
    std::chrono::steady_clock::time_point lastArrival;
    std::chrono::steady_clock::time_point packetStart;  // lastArrival of the current packet's header
    // Reading faults of the command channel; touched by the connection's own thread only.
    uint64_t faultGeneration = 0;  // the faults these fields were set up under
    bool stopBegun = false;
    bool stopOver = false;  // a timed stop ran out; it does not come back under the same faults
    std::chrono::steady_clock::time_point stopSince;
    size_t chunkLeft = 0;  // throttled reading: bytes the current chunk may still take
    std::chrono::steady_clock::time_point pauseUntil;

    void shutdownSocket() {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
};

using ConnPtr = std::shared_ptr<Conn>;

// Pending data-out phase of one operation.
struct DataOut {
    bool active = false;
    uint64_t seq = 0;  // recording entry of the OperationRequest
    Request req;
    std::vector<uint8_t> payload;
    uint64_t total = 0;
};

class Camera::Impl {
  public:
    explicit Impl(CameraConfig c) : cfg_(std::move(c)) { resetProperties(); }
    ~Impl() { stop(); }

    bool start();
    void stop();

    // --- configuration and scripts (mu_) ---
    mutable std::mutex mu_;
    CameraConfig cfg_;
    std::map<uint16_t, std::deque<Answer>> queued_;
    std::map<uint16_t, Handler> handlers_;
    std::map<uint16_t, Answer> answers_;
    std::map<uint32_t, ObjectEntry> objects_;
    std::vector<ConnPtr> conns_;
    std::weak_ptr<Conn> lastCommand_;
    std::weak_ptr<Conn> lastEvent_;
    std::set<uint32_t> issued_;
    uint32_t nextConnNumber_ = 0;
    uint32_t nextConnId_ = 0;
    uint32_t commandConnections_ = 0;
    std::atomic<uint32_t> lastSessionId_{0};
    uint16_t port_ = 0;
    std::map<uint16_t, Bytes> props_;  // kept property values, in the table's layout
    uint32_t nextHandle_ = 1;          // storage handles
    uint32_t pictureNumber_ = 0;       // pictures taken so far
    // Servers beside the PTP/IP responder, in the order added; started after the listener, stopped
    // before it (camera.cpp).
    std::vector<std::unique_ptr<SideServer>> servers_;

    // --- threads ---
    bool started_ = false;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex stopMu_;
    std::condition_variable stopCv_;            // also wakes readers held back by reading faults
    std::atomic<uint64_t> faultGeneration_{0};  // counts setFaults calls

    // --- schedules (stopMu_) ---
    struct Schedule {
        uint32_t intervalMs = 0;  // 0: off
        uint32_t left = 0;        // 0: no end
        bool counted = false;
        std::chrono::steady_clock::time_point next;
        EventSpec event;
        bool probe = false;
        bool picture = false;  // takes a picture (announced when an event channel is up)
    };
    Schedule eventSchedule_, probeSchedule_, pictureSchedule_;
    std::atomic<uint32_t> scheduledPictures_{0};
    std::thread scheduleThread_;
    std::atomic<uint32_t> scheduledSent_{0};
    void scheduleLoop();
    void setSchedule(Schedule& s, Schedule value);

    // --- recording (recMu_) ---
    mutable std::mutex recMu_;
    mutable std::condition_variable recCv_;
    std::vector<Packet> rec_;
    std::vector<uint64_t> recSeq_;
    uint64_t nextSeq_ = 1;
    uint32_t probeResponses_ = 0;
    std::vector<std::chrono::steady_clock::time_point> releases_;
    std::function<void(std::chrono::steady_clock::time_point)> onRelease_;
    void noteRelease(std::chrono::steady_clock::time_point at);

    CameraConfig config() const {
        std::lock_guard<std::mutex> lk(mu_);
        return cfg_;
    }
    Faults faults() const {
        std::lock_guard<std::mutex> lk(mu_);
        return cfg_.faults;
    }

    // Sleeps unless the camera stops first; false when stopping.
    bool sleepMs(uint32_t ms) {
        if (ms == 0) return !stopping_;
        std::unique_lock<std::mutex> lk(stopMu_);
        return !stopCv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
    }

    uint64_t record(Packet p);
    void completeDataOut(uint64_t seq, std::vector<uint8_t> payload);
    void notifyRecording() {
        std::lock_guard<std::mutex> lk(recMu_);
        recCv_.notify_all();
    }

    void acceptLoop();
    void reapFinished();
    void serve(ConnPtr c);
    bool readExact(Conn& c, uint8_t* dst, size_t n);
    bool readGate(Conn& c, size_t& want, Faults& f);
    void afterRead(Conn& c, size_t n, const Faults& f);
    bool readPacket(Conn& c, Channel ch, Packet& p);
    void adopt(Conn& c);
    bool initCommand(Conn& c, const Packet& first, bool& silent);
    bool initEvent(Conn& c, const Packet& first, bool& silent);
    void commandLoop(Conn& c, bool silentMode);
    void eventLoop(Conn& c, bool silentMode);
    void answer(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut, bool silent);
    Answer resolve(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut);
    // The camera's own behaviour, one concern at a time; none: not an operation of that concern.
    Answer builtin(Conn& c, const Request& req, const std::vector<uint8_t>& dataOut);
    // session.cpp
    std::optional<Answer> sessionAnswer(Conn& c, const Request& req, const CameraConfig& cfg);
    std::optional<Answer> beforeSessionAnswer(const Request& req, const CameraConfig& cfg);
    std::optional<Answer> vendorAnswer(const Request& req);
    // storage.cpp
    std::optional<Answer> objectAnswer(const Request& req);
    std::optional<Answer> storageAnswer(const Request& req);
    uint32_t addObjectLocked(ObjectEntry entry);  // under mu_
    uint32_t takePicture(std::vector<EventSpec>* events);
    // properties.cpp
    std::optional<Answer> propertyAnswer(const Request& req, const std::vector<uint8_t>& dataOut);
    void resetProperties();
    Bytes propertyLocked(uint16_t code);  // under mu_
    uint64_t freeBytesLocked() const;     // under mu_ (storage.cpp)
    void countPictureLocked();            // under mu_: the shutter count goes up
    // events.cpp
    void sendEvents(const std::vector<EventSpec>& events);
    void applyState(Conn& c, const Request& req, const Answer& a);
    void respond(Conn& c, const Request& req, const Answer& a);

    // Writes on a channel, with the command channel's faults applied when given.
    bool sendBytes(Conn& c, const uint8_t* p, size_t n, const Faults* f, size_t segment);
    bool sendOn(const ConnPtr& c, const Bytes& b) {
        return c && sendBytes(*c, b.data(), b.size(), nullptr, 0);
    }
    ConnPtr liveEvent() const;
    std::vector<ConnPtr> liveEvents() const;  // every event channel that is up
    ConnPtr liveCommand() const;
};

// Collects what goes onto the command channel into large writes; payload bytes are generated straight
// into the write buffer.
class Writer {
  public:
    Writer(Camera::Impl& im, Conn& c, const Faults& f, size_t segment)
        : im_(im), c_(c), f_(f), segment_(segment), buf_(new uint8_t[kWriteChunk]) {}

    void put(const Bytes& b) {
        size_t off = 0;
        while (ok_ && off < b.size()) {
            if (len_ == kWriteChunk) flush();
            size_t take = std::min(kWriteChunk - len_, b.size() - off);
            std::memcpy(buf_.get() + len_, b.data() + off, take);
            len_ += take;
            off += take;
        }
    }
    void putSource(const DataSource& s, uint64_t offset, uint64_t n) {
        while (ok_ && n > 0) {
            if (len_ == kWriteChunk) flush();
            size_t take = static_cast<size_t>(std::min<uint64_t>(kWriteChunk - len_, n));
            if (s.fill) {
                s.fill(offset, buf_.get() + len_, take);
            } else {
                std::memset(buf_.get() + len_, 0, take);
            }
            len_ += take;
            offset += take;
            n -= take;
        }
    }
    bool flush() {
        if (ok_ && len_ > 0) ok_ = im_.sendBytes(c_, buf_.get(), len_, &f_, segment_);
        len_ = 0;
        return ok_;
    }

  private:
    Camera::Impl& im_;
    Conn& c_;
    Faults f_;
    size_t segment_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    bool ok_ = true;
};

}  // namespace emu
