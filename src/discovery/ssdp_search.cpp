#include "discovery/ssdp_search.h"

#include <cstdio>
#include <cstring>
// g++ 12 warns falsely about std::function inside <regex> (maybe-uninitialized) at -O2.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning, and says so
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include "discovery/discovery_timing.h"
#include "platform/platform.h"

namespace ts {

namespace {

constexpr std::uint16_t kSsdpPort = 1900;
constexpr std::size_t kReplyCapacity = 1024;
constexpr int kReceiveBuffer = 1 << 20;  // asked for on both sockets
// The request goes out three times within the first second: at once and after these passes.
constexpr int kRepeatPasses[2] = {30, 60};
constexpr int kMaxPerPass = 4096;  // datagrams taken from one socket in one pass

std::uint32_t ssdpGroup() {
    // 239.255.255.250, first octet in the lowest byte
    return 239u | 255u << 8 | 255u << 16 | 250u << 24;
}

// The text after "NAME: " up to the first carriage return or the end of the datagram.
std::string headerValue(const char* match, std::size_t needleLen) {
    const char* begin = match + needleLen;
    // For "SERVER: abc\r\nST: x" and a needle length of 8 the result is "abc"; without a carriage
    // return the rest of the text is taken.
    const char* cr = std::strchr(begin, '\r');
    return cr ? std::string(begin, static_cast<std::size_t>(cr - begin)) : std::string(begin);
}

}  // namespace

DiscoveryContext::DiscoveryContext(std::uint32_t logMask) {
    log_.deviceId = 0;
    log_.mask = logMask;
}

// The address alone identifies a responder; the sending port plays no part.
bool DiscoveryContext::contains(std::uint32_t ipAddress) const {
    for (const auto& r : responders_)
        if (r->ipAddress == ipAddress) return true;
    return false;
}

void DiscoveryContext::add(std::uint32_t ipAddress, std::string location, std::string server) {
    auto r = std::make_unique<SsdpResponder>();
    r->ipAddress = ipAddress;
    r->location = std::move(location);
    r->server = std::move(server);
    responders_.push_back(std::move(r));
    if (added_) added_(*responders_.back());
}

// With ignoreCase the needle is compiled as a regular expression, so characters such as '.' or '('
// have their pattern meaning; without it the needle is taken literally. The result points into
// text at the first match.
const char* findText(const char* text, const char* needle, bool ignoreCase) {
    if (!text || !needle) return nullptr;
    if (!ignoreCase) return std::strstr(text, needle);
    try {
        const std::regex pattern(needle, std::regex::ECMAScript | std::regex::icase);
        std::cmatch m;
        if (!std::regex_search(text, m, pattern)) return nullptr;
        return text + m.position(0);
    } catch (const std::regex_error&) {
        // A needle that is not a valid pattern is reported like one that was not found.
        return nullptr;
    }
}
#pragma GCC diagnostic pop

bool parseSsdpReply(const char* datagram, std::string* location, std::string* server) {
    static const char kLocation[] = "LOCATION: ";
    static const char kServer[] = "SERVER: ";
    // The name may stand in either case but must be followed by a colon and one space, because the
    // value is cut out at that fixed distance from the match.
    const char* loc = findText(datagram, kLocation, true);
    if (!loc) return false;
    const char* srv = findText(datagram, kServer, true);
    if (!srv) return false;
    // The request asks for all SSDP devices, so routers, televisions and the like may answer as
    // well. These two case-sensitive marks pick out the wanted ones, and the outputs are written
    // only once both are present.
    if (!std::strstr(datagram, "Vantor Corporation")) return false;
    if (!std::strstr(datagram, "VantorImagingDevice")) return false;
    *location = headerValue(loc, sizeof kLocation - 1);
    *server = headerValue(srv, sizeof kServer - 1);
    return true;
}

std::string formatSearchRequest(std::uint8_t mx) {
    // Even with the largest mx, 255, the text stays below 100 characters, so it is never cut and n
    // is its true length.
    char request[512];
    int n = std::snprintf(request, sizeof request,
                          "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\n"
                          "ST:ssdp:all\r\nMX:%d\r\n\r\n",
                          static_cast<int>(mx));
    return std::string(request, n > 0 ? static_cast<std::size_t>(n) : 0);
}

int ssdpSearch(DiscoveryContext& ctx, std::uint8_t mx, std::uint32_t ifaceAddr) {
    const LogTarget* log = ctx.logTarget();
    LogWrite(log, logcat::kProgress, "ssdp: broadcast M-SEARCH.");

    plat::SocketHandle search{plat::udpSocket()};
    if (!search.valid()) {
        LogWrite(log, logcat::kFailure, "ssdp: socket error %d.", plat::lastSocketError());
        LogWrite(log, logcat::kFailure, "ssdp: Cannot broadcast M-SEARCH.");
        return -1;
    }
    if (!plat::setBroadcast(search.get(), true) ||
        (ifaceAddr != 0 && !plat::setMulticastInterface(search.get(), ifaceAddr))) {
        LogWrite(log, logcat::kFailure, "ssdp: Cannot broadcast M-SEARCH.");
        return -1;
    }
    // A larger queue than the system's default, so that a rig answering at once is not cut short; the
    // system caps it, and the log says what it granted.
    plat::setRecvBuffer(search.get(), kReceiveBuffer);
    LogWrite(log, logcat::kProgress, "ssdp: SSDP unicast socket receive buffer %d bytes.",
             plat::recvBufferSize(search.get()));
    const std::string request = formatSearchRequest(mx);
    plat::IoResult sent = plat::sendTo(search.get(), request.data(), request.size(), ssdpGroup(), kSsdpPort);
    if (sent.n < 0) {
        LogWrite(log, logcat::kFailure, "ssdp: Cannot broadcast M-SEARCH.");
        return -1;
    }

    plat::SocketHandle listen{plat::udpSocket()};
    if (!listen.valid()) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP receive socket creation error.");
        return -1;
    }
    if (!plat::bindTo(listen.get(), 0, 0)) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP recieve socket bind error.");
        return -1;
    }
    if (!plat::setBroadcast(listen.get(), true)) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP receive socket setsockopt setting error.");
        return -1;
    }
    if (!plat::joinMulticast(listen.get(), ssdpGroup(), 0)) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP receive socket setsockopt group error.");
        return -1;
    }
    plat::setRecvBuffer(listen.get(), kReceiveBuffer);
    LogWrite(log, logcat::kProgress, "ssdp: SSDP multicast socket receive buffer %d bytes.",
             plat::recvBufferSize(listen.get()));
    plat::setNonBlocking(search.get(), true);
    plat::setNonBlocking(listen.get(), true);
    // Both sockets poll without blocking; the tiny time-out is rounded up to the platform's unit.
    const DiscoveryTiming& t = g_discoveryTiming;
    const std::uint32_t timeoutMs = (t.ssdpSocketTimeoutUs + 999) / 1000;
    if (!plat::setRecvTimeout(search.get(), timeoutMs)) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP unicast socket setsockopt timeout error.");
        return -1;
    }
    if (!plat::setRecvTimeout(listen.get(), timeoutMs)) {
        LogWrite(log, logcat::kFailure, "ssdp: SSDP multicast socket setsockopt timeout error.");
        return -1;
    }

    char reply[kReplyCapacity + 1];
    // Takes one datagram from sock; false when none is queued.
    auto take = [&](plat::Socket sock, const char* caught) {
        std::memset(reply, 0, sizeof reply);
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        const plat::IoResult got = plat::recvFrom(sock, reply, kReplyCapacity, &from, &fromPort);
        if (got.n < 1) return false;
        LogWrite(log, logcat::kProgress, "%s", caught);
        const std::size_t n = static_cast<std::size_t>(got.n) < kReplyCapacity
                                  ? static_cast<std::size_t>(got.n)
                                  : kReplyCapacity;
        reply[n] = '\0';
        LogWrite(log, logcat::kProgress, "IP=%d.%d.%d.%d", static_cast<int>(from & 0xFF),
                 static_cast<int>((from >> 8) & 0xFF), static_cast<int>((from >> 16) & 0xFF),
                 static_cast<int>((from >> 24) & 0xFF));
        if (ctx.contains(from)) return true;
        std::string location, server;
        if (parseSsdpReply(reply, &location, &server)) ctx.add(from, std::move(location), std::move(server));
        return true;
    };
    const int passes = static_cast<int>(mx) * 100;
    for (int pass = 0; pass < passes; ++pass) {
        // The request again, for searches or answers a lossy link dropped; a failed repeat is no failure.
        if (pass == kRepeatPasses[0] || pass == kRepeatPasses[1]) {
            LogWrite(log, logcat::kProgress, "ssdp: broadcast M-SEARCH.");
            plat::sendTo(search.get(), request.data(), request.size(), ssdpGroup(), kSsdpPort);
        }
        plat::sleepMs(t.ssdpPassMs);
        // Everything queued on either socket, bounded so that a flood cannot stretch the listening time.
        for (int i = 0; i < kMaxPerPass && take(search.get(), "ssdp: Catch Unicasted NOTIFICATION "); ++i) {
        }
        for (int i = 0; i < kMaxPerPass && take(listen.get(), "ssdp: Catch Multicasted NOTIFICATION."); ++i) {
        }
    }
    return 0;  // the handles close the listening socket, then the search socket
}

int searchCameras(DiscoveryContext& ctx, std::uint8_t mx, bool perAdapter) {
    // The Windows adapter list has no loopback adapter; leaving it out here keeps the search time
    // and the responders the same on both platforms.
    std::vector<plat::Adapter> adapters;
    for (const plat::Adapter& a : plat::ipv4Adapters())
        if (!a.loopback) adapters.push_back(a);
    // This is the only failure reported from here. The result of the single searches is not passed
    // on, so one adapter that fails does not stop the others.
    if (adapters.empty()) return -1;
    if (perAdapter) {
        // The searches run one after another, so the time adds up: two adapters with an mx of 3
        // take about six seconds. An adapter without an address is skipped, since 0 would select
        // the system's default interface instead.
        for (const plat::Adapter& a : adapters)
            if (a.address != 0) ssdpSearch(ctx, mx, a.address);
    } else {
        ssdpSearch(ctx, mx, 0);
    }
    return 0;
}

}  // namespace ts
