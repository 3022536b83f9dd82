// The local web page of `tsptp liveview --serve`. For one camera, "/" is one small HTML page whose picture
// is "/stream", a multipart/x-mixed-replace response that sends every new frame to every browser showing
// it; "/frame.jpg" is the newest picture alone.
//
// For several cameras (showCameras), "/" is a grid of every camera's picture with its name and frames per
// second under it. A multipart stream never ends and a browser keeps at most six connections to one host
// and port, so eight streams on one page would leave two pictures waiting for ever. The grid page instead
// fetches each camera's newest picture, "/camera/K.jpg", over and over (one short request at a time per
// camera, on connections the browser reuses), and "/cameras.json" for the names, rates and failures.
// "/camera/K/stream" is camera K's own multipart stream, for other programs.
//
// Every client is fed from the newest frame only: a client that reads slowly misses frames, never holds
// a queue, and never slows another client or camera. Each connection holds at most one frame, and at most
// kMaxClients connections are served at once, so memory stays bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsptp {

class LivePage {
  public:
    static constexpr size_t kMaxClients = 64;

    LivePage() = default;
    ~LivePage();  // stops
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    // The grid of count cameras instead of one camera's page; before start.
    void showCameras(size_t count);

    // Listens on address:port; false with *error set.
    bool start(const std::string& address, uint16_t port, std::string* error);
    void stop();
    uint16_t port() const { return port_; }

    // The newest picture of a camera; browsers waiting on its stream get it at once.
    void publish(const uint8_t* jpeg, size_t size) { publish(0, jpeg, size); }
    void publish(size_t camera, const uint8_t* jpeg, size_t size);
    // What the grid shows under a camera's picture.
    void name(size_t camera, const std::string& name);
    void failed(size_t camera, const std::string& why);
    uint32_t viewers() const { return viewers_.load(); }

  private:
    struct Channel {
        std::vector<uint8_t> frame;
        uint64_t sequence = 0;
        std::string name, failure;
        std::chrono::steady_clock::time_point windowStart{};
        uint64_t windowFrames = 0;
        double fps = 0;
    };
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(int fd, Worker* self);
    bool answer(int fd, const std::string& path, bool keepAlive);
    void stream(int fd, size_t camera);
    std::string gridPage() const;
    std::string status();
    void reapLocked();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    bool grid_ = false;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> viewers_{0};
    std::thread acceptThread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Channel> channels_ = std::vector<Channel>(1);
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<int> openFds_;
};

}  // namespace tsptp
