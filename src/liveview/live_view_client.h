// The HTTP live-view stream client: opens the camera's endless chunked response, checks its status
// line and hands out one frame per call. It has no thread of its own; a stop may come from another
// thread while a read waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "liveview/stream_assembly.h"
#include "platform/platform.h"

namespace ts {

// Every wait of the stream, in milliseconds; tests shorten them.
struct LiveViewTiming {
    std::uint32_t connectMs = 3000;     // the whole connect, refused or silent peers included
    std::uint32_t connectSliceMs = 50;  // the stop flag is looked at between slices
    std::uint32_t receiveTimeoutMs = 3000;
    std::uint32_t statusAttempts = 100;
    std::uint32_t statusPauseMs = 5;
    std::uint32_t readAttempts = 300;  // per readExact
    std::uint32_t readPauseMs = 1;     // wait for data between attempts
    // The wait between attempts watches the socket (data ends it at once); false sleeps it out.
    bool waitOnSocket = true;
    std::uint32_t readErrorPauseMs = 10;  // after an unusual receive error
    std::uint32_t readyAttempts = 5;      // the connection's wait for the stream
    std::uint32_t readyPauseMs = 100;     // before each of those attempts
};

// The values new clients take (test seam; the exports never reach it).
LiveViewTiming& liveViewTiming();
void resetLiveViewTiming();

constexpr std::size_t kRequestBytes = 1024;
constexpr std::size_t kStatusBytes = 16;

class LiveViewClient : private ByteSource {
  public:
    LiveViewClient();  // with liveViewTiming()
    explicit LiveViewClient(const LiveViewTiming& timing);
    ~LiveViewClient() override;  // closes the socket
    LiveViewClient(const LiveViewClient&) = delete;
    LiveViewClient& operator=(const LiveViewClient&) = delete;

    // Reads the address and port from the URL. port is where openStream connects (127.0.0.1:port with
    // viaTunnel). False for a tunnelled URL with no "/" after its host, or a URL that cannot go into a
    // request line.
    bool setupStream(const char* url, bool viaTunnel, std::uint16_t port);
    // Connect, send the GET, wait for "HTTP/1.1 200 OK". False closes the socket.
    bool openStream();
    // One frame at the start of buffer (never past capacity): its w1, or 0 on failure.
    std::uint32_t readFrame(std::uint8_t* buffer, std::uint32_t capacity);
    bool readChunk(std::uint8_t* dst, std::uint32_t room, std::uint64_t* size);
    bool readExact(std::uint8_t* dst, std::size_t n) override;
    // Safe from another thread while a read waits: the read gives up before its next receive.
    void requestStop();
    // Safe from another thread: a receive in progress finishes first, then the reader closes.
    void closeStream();

    bool stopPending() const { return stopPending_.load(); }
    const LiveViewTiming& timing() const { return timing_; }
    bool viaTunnel() const { return viaTunnel_; }
    std::uint16_t connectPort() const { return connectPort_; }
    const char* hostText() const { return hostText_; }
    std::uint32_t streamAddress() const { return streamAddress_; }
    std::uint16_t streamPort() const { return streamPort_; }
    const std::string& streamUrl() const { return streamUrl_; }
    std::string requestPath() const;
    bool headersPending() const { return assembler_.headersPending(); }
    std::size_t carryCount() const { return assembler_.carryCount(); }
    bool socketOpen() const;

  private:
    // The socket for one receive, marked busy so that a close from another thread waits for it;
    // invalid when stopped or closed.
    plat::Socket beginReceive();
    void endReceive();
    void closeLocked();
    std::size_t takeBuffered(std::uint8_t* dst, std::size_t n);
    bool finishOpen(bool ok);

    LiveViewTiming timing_;
    bool setUp_ = false;
    bool viaTunnel_ = false;
    std::uint16_t connectPort_ = 0;
    std::string streamUrl_;
    char hostText_[256] = {};
    std::uint32_t streamAddress_ = 0;
    std::uint16_t streamPort_ = 0;
    std::atomic<bool> stopPending_{false};
    std::atomic<std::uint32_t> stopRequests_{0};
    std::atomic<bool> openCancel_{false};  // a stop during the running open's connect
    plat::WakeEvent wake_;                 // ends a reader's wait for data at a stop or close

    mutable std::mutex socketMutex_;
    plat::SocketHandle socket_;
    bool receiving_ = false;
    bool closeDeferred_ = false;

    // Bytes received ahead of the assembly's reads.
    std::vector<std::uint8_t> input_;
    std::size_t inputPos_ = 0;
    std::size_t inputLen_ = 0;

    StreamAssembler assembler_;
};

}  // namespace ts
