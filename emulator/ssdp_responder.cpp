/*
 * Answers SSDP searches over one UDP socket, served by a background thread that runs from start()
 * until stop() joins it. The thread logs a search under the mutex, wakes threads blocked in
 * waitForSearches(), then builds the reply texts from the current configuration and sends them
 * back to the searcher. Configuration and search log are shared with callers and handed out as
 * copies, so setConfig() may be called while the thread runs. notify() sends through the same
 * socket and therefore needs a successful start() first.
 */
#include "emulator/ssdp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace emu {

namespace {

constexpr const char* kGroup = "239.255.255.250";

// Joins names, separators and values exactly as configured, so a separator of ":" gives
// "SERVER:value". The separator and name settings reach only the server and location headers; the
// others are fixed text.
std::string headerBlock(const SsdpConfig& c, const std::string& st, const char* firstLine, bool notify) {
    std::string s = firstLine;
    s += "\r\nCACHE-CONTROL: max-age=1800\r\n";
    if (notify) {
        s += "HOST: 239.255.255.250:1900\r\nNT: " + st + "\r\nNTS: ssdp:alive\r\n";
    } else {
        s += "EXT:\r\nST: " + st + "\r\n";
    }
    s += "USN: uuid:" + c.udn + "::" + st + "\r\n";
    s += c.serverName + c.separator + c.server + "\r\n";
    if (c.lastLineEnd) {
        s += c.locationName + c.separator + c.location + "\r\n\r\n";
    } else {
        // Leaves out the blank line that ends a header block as well, so the datagram stops right
        // after the location value.
        s += c.locationName + c.separator + c.location;
    }
    return s;
}

}  // namespace

SsdpResponder::SsdpResponder() = default;

SsdpResponder::~SsdpResponder() {
    stop();
}

bool SsdpResponder::start(const std::string& interfaceAddress, std::uint16_t port) {
    if (running_) return false;
    in_addr iface{};
    if (inet_pton(AF_INET, interfaceAddress.c_str(), &iface) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the groups this socket joined, on the interface it joined them on.
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq mreq{};
    inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = iface;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
        ::close(fd);
        return false;
    }
    // The loop reads these fields without a lock, so they are set before the thread exists.
    fd_ = fd;
    ifaceAddr_ = iface.s_addr;
    port_ = port;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void SsdpResponder::stop() {
    // The exchange lets one caller through, so the descriptor is closed once. The join comes
    // before the close because the loop still polls and sends on fd_.
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
}

void SsdpResponder::setConfig(const SsdpConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

SsdpConfig SsdpResponder::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

std::vector<std::string> SsdpResponder::replies() const {
    const SsdpConfig c = config();
    // Raw replies replace the whole list; services and header settings then have no effect.
    if (!c.rawReplies.empty()) return c.rawReplies;
    std::vector<std::string> out;
    for (const std::string& st : c.services) out.push_back(headerBlock(c, st, "HTTP/1.1 200 OK", false));
    return out;
}

bool SsdpResponder::notify() {
    const SsdpConfig c = config();
    in_addr group{};
    inet_pton(AF_INET, kGroup, &group);
    // Goes to port 1900 even when start() was given another port.
    return sendFromInterface(headerBlock(c, "upnp:rootdevice", "NOTIFY * HTTP/1.1", true), group.s_addr,
                             1900);
}

std::vector<SsdpResponder::Search> SsdpResponder::searches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return searches_;
}

bool SsdpResponder::waitForSearches(std::size_t n, std::uint32_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts searches since construction, ignored ones included, and returns false if fewer than n
    // arrived in time.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return searches_.size() >= n; });
}

// Sends with the interface's address as source, so that several responders in one namespace (or
// on loopback) answer each from its own address.
bool SsdpResponder::sendFromInterface(const std::string& data, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = addr;
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // The source address for this one datagram; the interface index stays zero.
    info.ipi_spec_dst.s_addr = ifaceAddr_;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void SsdpResponder::loop() {
    char buf[4096];
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop notice a cleared running_ within about 20 ms when no
        // traffic arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::string text(buf, static_cast<std::size_t>(n));
        if (text.rfind("M-SEARCH", 0) != 0 || text.find("ssdp:discover") == std::string::npos) continue;
        char addr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        SsdpConfig c;
        std::size_t heard = 0;
        {
            // Logging and copying under one lock ties this search's number to the configuration in
            // force at that moment.
            std::lock_guard<std::mutex> lock(mutex_);
            searches_.push_back(Search{addr, ntohs(from.sin_port), text});
            heard = searches_.size();
            c = config_;
        }
        changed_.notify_all();
        // With ignoreSearches at 2, searches 1 and 2 are only logged and the third is answered.
        if (!c.answer || heard <= c.ignoreSearches) continue;
        if (c.replyDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.replyDelayMs));
        // replies() takes a fresh copy of the configuration, so a change made during the delay
        // shows in the texts sent.
        for (const std::string& reply : replies())
            sendFromInterface(reply, from.sin_addr.s_addr, ntohs(from.sin_port));
    }
}

}  // namespace emu
