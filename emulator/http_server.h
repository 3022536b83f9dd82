// The emulated camera's description web server: serves /dd.xml and /DigitalImagingDesc.xml (or any
// path given a reply), whole, in pieces, slowly, cut short, or with the connection kept open, and
// records every request it reads. One request per connection, like the adaptor sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/description_docs.h"

namespace emu {

struct HttpDelivery {
    std::size_t pieceSize = 0;            // 0: the whole reply in one write
    std::uint32_t pieceDelayMs = 0;       // pause before every piece after the first
    std::optional<std::size_t> cutAfter;  // send only this many bytes of the reply
    bool keepOpen = false;                // after the reply, wait for the client to close
    bool silent = false;                  // read the request, send nothing, keep the connection open

    static HttpDelivery whole() { return HttpDelivery{}; }
    static HttpDelivery pieces(std::size_t size, std::uint32_t delayMs) {
        HttpDelivery d;
        d.pieceSize = size;
        d.pieceDelayMs = delayMs;
        return d;
    }
    static HttpDelivery cut(std::size_t bytes) {
        HttpDelivery d;
        d.cutAfter = bytes;
        return d;
    }
    static HttpDelivery keptOpen() {
        HttpDelivery d;
        d.keepOpen = true;
        return d;
    }
    static HttpDelivery silence() {
        HttpDelivery d;
        d.silent = true;
        return d;
    }
};

class HttpServer {
  public:
    struct Request {
        std::string path;
        std::string text;  // the request as read, headers included
        std::uint32_t connection = 0;
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address:port (port 0: a free one). Call it from a thread inside the network
    // namespace the server should live in: the sockets stay there.
    bool start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }

    // The whole raw reply for a path (status line and headers included).
    void setReply(const std::string& path, std::string reply);
    // A 200 reply with Content-Type and Content-Length around body.
    void setBody(const std::string& path, const std::string& body);
    // Both description documents.
    void setDescription(const DescriptionDocs& docs);
    void removePath(const std::string& path);
    void setDelivery(const HttpDelivery& d);  // for every path without its own
    void setDelivery(const std::string& path, const HttpDelivery& d);
    // After n accepted connections the listening socket is closed: later connects are refused.
    void setAcceptLimit(std::size_t n);

    std::vector<Request> requests() const;
    std::size_t connectionCount() const;
    bool waitForRequests(std::size_t n, std::uint32_t ms) const;

    static std::string okReply(const std::string& body);

  private:
    void acceptLoop();
    void serve(int fd, std::uint32_t connection);
    bool waitUntilClosed(int fd);

    std::string address_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> running_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, HttpDelivery> deliveries_;
    HttpDelivery defaultDelivery_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::uint32_t connections_ = 0;
    std::size_t acceptLimit_ = 0;  // 0: no limit
};

}  // namespace emu
