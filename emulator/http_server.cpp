/*
 * Answers HTTP requests with canned replies looked up by path and records what it read. start()
 * opens the listening socket and an accept thread, which gives every accepted connection its own
 * worker running serve(). A worker reads one request, copies the reply and its delivery rules
 * under mutex_, then sends without the lock, so the setters can change replies while transfers
 * run. running_ is the shared stop signal: the waiting loops poll in short slices and look at it
 * in between.
 */
#include "emulator/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "emulator/tcp_util.h"

namespace emu {

namespace {

constexpr int kPollSliceMs = 20;
constexpr int kRequestWaitMs = 5000;

bool sendAll(int fd, const void* p, std::size_t n) {
    return sendAllTcp(fd, p, n);
}

}  // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
    stop();
}

std::string HttpServer::okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool HttpServer::start(const std::string& address, std::uint16_t port) {
    if (running_) return false;
    const int fd = listenTcp(address, port, &port_);
    if (fd < 0) return false;
    address_ = address;
    listenFd_ = fd;
    // Set before the thread starts, because acceptLoop() leaves at once when it is false.
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void HttpServer::stop() {
    // The exchange makes a second call, such as the destructor's after an explicit stop(), do
    // nothing.
    if (!running_.exchange(false)) return;
    // Joined first: after this no other thread touches listenFd_ or adds workers.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved out so the joins run without mutex_, which a worker needs to finish its request.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void HttpServer::setReply(const std::string& path, std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(reply);
}

void HttpServer::setBody(const std::string& path, const std::string& body) {
    setReply(path, okReply(body));
}

// The documents are rendered here; later changes to docs show only after another call.
void HttpServer::setDescription(const DescriptionDocs& docs) {
    setBody("/dd.xml", docs.ddXml());
    setBody("/DigitalImagingDesc.xml", docs.imagingXml());
}

void HttpServer::removePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.erase(path);
}

void HttpServer::setAcceptLimit(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptLimit_ = n;
}

void HttpServer::setDelivery(const HttpDelivery& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultDelivery_ = d;
}

void HttpServer::setDelivery(const std::string& path, const HttpDelivery& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_[path] = d;
}

std::vector<HttpServer::Request> HttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HttpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool HttpServer::waitForRequests(std::size_t n, std::uint32_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

void HttpServer::acceptLoop() {
    while (running_ && listenFd_ >= 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint32_t number = ++connections_;
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
        // With a limit of 2 the second accept closes the socket and the loop ends, while both
        // workers carry on.
        if (acceptLimit_ != 0 && connections_ >= acceptLimit_) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
}

// Waits until the client closes its end, or the server stops. False when stopped.
bool HttpServer::waitUntilClosed(int fd) {
    char sink[512];
    while (running_) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kPollSliceMs);
        if (r < 0) return true;
        if (r == 0) continue;
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return true;
    }
    return false;
}

void HttpServer::serve(int fd, std::uint32_t connection) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    // The size is checked before each read, so text can reach 16383 + 1024 bytes.
    while (running_ && text.find("\r\n\r\n") == std::string::npos && text.size() < 16384 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // A request without its empty line is dropped: no record, no reply.
    if (text.find("\r\n\r\n") == std::string::npos) {
        ::close(fd);
        return;
    }
    std::string path;
    const std::size_t sp1 = text.find(' ');
    // "GET /dd.xml HTTP/1.1" has spaces at 3 and 11, giving 7 characters from 4. Without two
    // spaces the path stays empty.
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = text.substr(sp1 + 1, sp2 - sp1 - 1);

    std::string reply;
    HttpDelivery delivery;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any reply goes out, so waitForRequests() also sees requests that get
        // silence.
        requests_.push_back(Request{path, text, connection});
        auto it = replies_.find(path);
        reply = it != replies_.end() ? it->second
                                     : std::string(
                                           "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\n\r\n");
        auto d = deliveries_.find(path);
        delivery = d != deliveries_.end() ? d->second : defaultDelivery_;
    }
    changed_.notify_all();

    if (delivery.silent) {
        waitUntilClosed(fd);
        ::close(fd);
        return;
    }
    std::size_t total = reply.size();
    // The reply text is cut as it stands, so a Content-Length in it still names the full body.
    if (delivery.cutAfter && *delivery.cutAfter < total) total = *delivery.cutAfter;
    // 250 bytes with pieceSize 100 go out as 100, 100 and 50. A cut to 0 can make piece 0 too, but
    // the loop body then does not run.
    const std::size_t piece = delivery.pieceSize ? delivery.pieceSize : total;
    bool ok = true;
    for (std::size_t off = 0; ok && off < total && running_; off += piece) {
        if (off > 0 && delivery.pieceDelayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delivery.pieceDelayMs));
        const std::size_t n = total - off < piece ? total - off : piece;
        ok = sendAll(fd, reply.data() + off, n);
    }
    if (ok && delivery.keepOpen) waitUntilClosed(fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace emu
