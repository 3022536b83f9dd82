#include "tools/live_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tsptp {

namespace {

constexpr char kBoundary[] = "tsptpframe";
constexpr char kPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tsptp live view</title></head>\n"
    "<body style=\"margin:0;background:#000\"><img id=\"live\" src=\"/stream\" alt=\"live "
    "view\"></body></html>\n";

bool sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sendText(int fd, const std::string& s) {
    return sendAll(fd, s.data(), s.size());
}

}  // namespace

LivePage::~LivePage() {
    stop();
}

bool LivePage::start(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "'" + address + "' is not an IPv4 address";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listenFd_ = fd;
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LivePage::stop() {
    if (!running_.exchange(false)) return;
    changed_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    changed_.notify_all();
    for (auto& t : workers) t.join();
}

void LivePage::publish(const uint8_t* jpeg, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_.assign(jpeg, jpeg + size);
        ++sequence_;
    }
    changed_.notify_all();
}

void LivePage::acceptLoop() {
    while (running_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LivePage::serve(int fd) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running_ && request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = request.find(' ');
    const size_t sp2 = sp == std::string::npos ? sp : request.find(' ', sp + 1);
    const std::string method = sp == std::string::npos ? "" : request.substr(0, sp);
    const std::string path = sp2 == std::string::npos ? "" : request.substr(sp + 1, sp2 - sp - 1);

    if (method != "GET") {
        sendText(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/" || path == "/index.html") {
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(sizeof kPage - 1) +
                         "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n" + kPage);
    } else if (path == "/stream") {
        stream(fd);
    } else if (path == "/frame.jpg") {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frame = frame_;
        }
        if (sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(frame.size()) +
                             "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"))
            sendAll(fd, frame.data(), frame.size());
    } else {
        sendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
}

void LivePage::stream(int fd) {
    if (!sendText(fd, std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
                          kBoundary + "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"))
        return;
    ++viewers_;
    uint64_t seen = 0;
    std::vector<uint8_t> frame;
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return !running_ || sequence_ != seen; });
            if (!running_) break;
            if (sequence_ == seen) continue;
            seen = sequence_;
            frame = frame_;
        }
        const std::string head =
            std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n";
        if (!sendText(fd, head) || !sendAll(fd, frame.data(), frame.size()) || !sendText(fd, "\r\n")) break;
    }
    --viewers_;
}

}  // namespace tsptp
