// The local web page of `tsptp liveview --serve`: "/" is one small HTML page whose picture is "/stream",
// a multipart/x-mixed-replace response that sends every new frame to every browser showing it;
// "/frame.jpg" is the newest picture alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsptp {

class LivePage {
  public:
    LivePage() = default;
    ~LivePage();  // stops
    LivePage(const LivePage&) = delete;
    LivePage& operator=(const LivePage&) = delete;

    // Listens on address:port; false with *error set.
    bool start(const std::string& address, uint16_t port, std::string* error);
    void stop();
    uint16_t port() const { return port_; }

    // The newest picture; browsers waiting on the stream get it at once.
    void publish(const uint8_t* jpeg, size_t size);
    uint32_t viewers() const { return viewers_.load(); }

  private:
    void acceptLoop();
    void serve(int fd);
    void stream(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> viewers_{0};
    std::thread acceptThread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> frame_;
    uint64_t sequence_ = 0;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

}  // namespace tsptp
