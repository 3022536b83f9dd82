// The SSDP search: one M-SEARCH per adapter (or one on the default interface), a bounded listening
// loop, and the list of distinct responders that identify themselves as our maker's imaging devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log.h"

namespace ts {

struct SsdpResponder {
    std::uint32_t ipAddress = 0;  // the reply's source address, network byte order
    std::string location;         // value of the LOCATION header
    std::string server;           // value of the SERVER header (kept, read by nobody)
};

// The state of one discovery call: the responders in the order they were accepted, and the log
// target (device id 0, the caller's mask).
class DiscoveryContext {
  public:
    explicit DiscoveryContext(std::uint32_t logMask);

    std::size_t size() const { return responders_.size(); }
    const SsdpResponder* at(std::size_t i) const {
        return i < responders_.size() ? responders_[i].get() : nullptr;
    }
    bool contains(std::uint32_t ipAddress) const;
    void add(std::uint32_t ipAddress, std::string location, std::string server);
    const LogTarget* logTarget() const { return &log_; }
    // Called on the search's thread with each responder as it is accepted, while the search goes on
    // listening; what it throws ends the search.
    void onAdded(std::function<void(const SsdpResponder&)> added) { added_ = std::move(added); }

  private:
    std::vector<std::unique_ptr<SsdpResponder>> responders_;
    LogTarget log_;
    std::function<void(const SsdpResponder&)> added_;
};

// Searches every IPv4 adapter that has an address (perAdapter) or the default interface once.
// The loopback adapter is not searched. Returns 0, or -1 when no adapter list can be had.
int searchCameras(DiscoveryContext& ctx, std::uint8_t mx, bool perAdapter);

// One search through the interface with address ifaceAddr (0: the system's choice), listening for
// about mx seconds. Returns 0 after the listening period, -1 when a socket could not be set up.
int ssdpSearch(DiscoveryContext& ctx, std::uint8_t mx, std::uint32_t ifaceAddr);

// Accepts a reply that carries LOCATION and SERVER headers (names in any case) and both maker texts;
// the values run from after "NAME: " to the first carriage return or the end of the text.
bool parseSsdpReply(const char* datagram, std::string* location, std::string* server);

// The first occurrence of needle in text, or null. With ignoreCase the needle is a case-insensitive
// pattern (ECMAScript grammar); a needle that is no valid pattern is never found.
const char* findText(const char* text, const char* needle, bool ignoreCase);

// The request as sent, with mx as the MX value.
std::string formatSearchRequest(std::uint8_t mx);

}  // namespace ts
