// The emulated camera's HTTP live view: an endless chunked response on /liveview whose frames carry a
// 16-byte header (w0, w1: the JPEG picture; w2, w3: the frame's other bytes) around real JPEG pictures
// of a moving test pattern. Chunk boundaries fall where the chunk sizes put them, not at frame ends.
// Faults on demand: another status, a status line in pieces, slow drip, reset, close or stall after so
// many bytes or frames, a closing zero chunk, chunk extensions, a chunk size line that is not hex, a frame
// larger than the host's buffer, header words of one's own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/camera.h"

namespace emu {

// A baseline colour JPEG (libjpeg-turbo) of the test pattern: bars that move with frameIndex, a
// square that bounces, and the index as a bright band of bits along the top.
std::vector<std::uint8_t> testPatternJpeg(std::uint32_t width, std::uint32_t height, std::uint32_t frameIndex,
                                          int quality = 85);
// Width and height of a JPEG, read back through libjpeg-turbo; false when it does not decode.
bool jpegSize(const std::uint8_t* data, std::size_t size, int* width, int* height);

// header + picture + other bytes; the other bytes begin with frameIndex (u32 little-endian).
std::vector<std::uint8_t> buildLiveViewFrame(const std::vector<std::uint8_t>& picture,
                                             std::uint32_t frameIndex, std::size_t otherBytes);

struct LiveViewFaults {
    std::uint16_t status = 200;                      // other values answer with that status and no body
    std::size_t statusPieceBytes = 0;                // the response head in pieces this small
    std::uint32_t statusPieceDelayMs = 0;            // pause between those pieces
    std::size_t dripBytes = 0;                       // every write of the body cut this small
    std::uint32_t dripIntervalMs = 0;                // pause between drips
    std::optional<std::uint64_t> resetAfterBytes;    // reset the connection after this many body bytes
    std::optional<std::uint64_t> closeAfterBytes;    // close it (FIN) after this many body bytes
    std::optional<std::uint64_t> stallAfterBytes;    // send nothing more after this many, connection open
    std::optional<std::uint32_t> stallAfterFrames;   // the same once this many frames went out
    std::optional<std::uint32_t> garbageChunkFrame;  // this frame's first chunk size line is not hex
    std::optional<std::uint32_t> endAfterFrames;     // then the zero chunk that ends the body
    bool chunkExtensions = false;                    // ";q=1" on every chunk size line
    std::optional<std::uint32_t> oversizeFrame;      // this frame index is made oversizeBytes long
    std::uint32_t oversizeBytes = 307201;
    std::optional<std::uint32_t> rawHeaderFrame;  // this frame index gets rawHeader as its words
    std::array<std::uint32_t, 4> rawHeader = {};
    bool silent = false;  // read the request and never answer
};

struct LiveViewConfig {
    std::uint16_t port = 0;          // beside a camera: the port to listen on (0: a free one)
    std::string path = "/liveview";  // requests for other paths get 404
    std::uint32_t fps = 30;          // 0: as fast as the connection takes them
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    int quality = 85;
    std::size_t frameBytes = 0;   // 0: picture plus otherBytes; else the second part pads up to it
    std::size_t otherBytes = 64;  // the least the second part carries
    std::vector<std::size_t> chunkSizes = {1000, 7777, 4096, 333};  // cycled over the stream
    std::uint32_t distinctFrames = 30;  // pictures encoded once at start, then repeated
    // Called on the connection's thread once the write holding a frame's last byte returned.
    std::function<void(std::uint32_t index, std::chrono::steady_clock::time_point)> onFrameSent;
    LiveViewFaults faults;
};

class LiveViewServer : public SideServer {
  public:
    struct Request {
        std::string path;
        std::string text;
    };

    LiveViewServer();
    explicit LiveViewServer(LiveViewConfig config);
    ~LiveViewServer() override;
    LiveViewServer(const LiveViewServer&) = delete;
    LiveViewServer& operator=(const LiveViewServer&) = delete;

    bool start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    // Beside a camera: on its address and the configured port.
    bool start(Camera& camera) override;
    void stop() override;  // closes every connection and joins every thread
    const char* name() const override { return "liveview"; }
    std::uint16_t port() const override { return port_; }
    const std::string& address() const { return address_; }
    std::string url() const;  // http://address:port/liveview

    // Takes effect for the next connection; faults also for a running one at its next frame.
    void setConfig(const LiveViewConfig& config);
    void setFaults(const LiveViewFaults& faults);
    LiveViewConfig config() const;

    // The frame with this index as it goes out (picture frames repeat every distinctFrames).
    std::vector<std::uint8_t> frame(std::uint32_t index) const;
    std::vector<std::uint8_t> picture(std::uint32_t index) const;

    std::vector<Request> requests() const;
    std::uint32_t connectionCount() const;
    std::size_t openConnections() const;  // accepted and not yet closed
    bool waitForRequests(std::size_t n, std::uint32_t ms) const;
    // When the write holding the last byte of frame index returned on the newest connection.
    std::optional<std::chrono::steady_clock::time_point> frameSentAt(std::uint32_t index) const;
    std::uint32_t framesSent() const;

  private:
    struct Connection;
    void acceptLoop();
    void serve(int fd);
    void encodePictures(const LiveViewConfig& config);

    std::string address_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    LiveViewConfig config_;
    std::vector<std::vector<std::uint8_t>> pictures_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
    std::uint32_t connections_ = 0;
    std::uint32_t streams_ = 0;  // requests answered so far; the newest owns sentAt_
    std::vector<std::chrono::steady_clock::time_point> sentAt_;  // newest connection, by frame index
};

}  // namespace emu
