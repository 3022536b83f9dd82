// The emulated camera's SSDP side: joins 239.255.255.250:1900 on one interface address, answers
// every M-SEARCH by unicast with one reply per service (LOCATION and SERVER headers carrying the
// maker's texts), and can announce itself with a multicast NOTIFY. Header names, the maker texts
// and the line ends are configurable so that the adaptor's filter can be tested with real datagrams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emu {

struct SsdpConfig {
    std::string location;  // value of the LOCATION header, e.g. "http://10.0.0.2:64321/dd.xml"
    std::string server = "Linux/5.10 UPnP/1.0 Vantor Corporation VantorImagingDevice/1.0";
    std::string udn = "00000000-0000-1010-8000-0123456789ab";
    // One reply per service, as a device answers "ssdp:all".
    std::vector<std::string> services = {"upnp:rootdevice", "urn:schemas-upnp-org:device:Basic:1",
                                         "urn:schemas-vantor-com:service:DigitalImaging:1"};
    std::string locationName = "LOCATION";  // header names as sent, in any case
    std::string serverName = "SERVER";
    std::string separator = ": ";         // between a header name and its value
    bool lastLineEnd = true;              // false: LOCATION is the last header and has no line end
    std::vector<std::string> rawReplies;  // when not empty: sent instead of the built replies, in order
    std::uint32_t replyDelayMs = 0;
    bool answer = true;  // false: record searches, never answer
    // The first searches heard go unanswered (recorded all the same), as if a lossy link dropped them.
    std::uint32_t ignoreSearches = 0;
};

class SsdpResponder {
  public:
    struct Search {
        std::string from;  // dotted address of the searcher
        std::uint16_t port = 0;
        std::string text;
    };

    SsdpResponder();
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    // Joins the group on the interface with this address and answers from it. Call it from a thread
    // inside the network namespace the responder should live in.
    bool start(const std::string& interfaceAddress, std::uint16_t port = 1900);
    void stop();

    void setConfig(const SsdpConfig& config);
    SsdpConfig config() const;
    // The datagrams one search is answered with.
    std::vector<std::string> replies() const;
    // Multicasts a NOTIFY (ssdp:alive) with the same headers from the interface.
    bool notify();

    std::vector<Search> searches() const;
    bool waitForSearches(std::size_t n, std::uint32_t ms) const;

  private:
    void loop();
    bool sendFromInterface(const std::string& data, std::uint32_t addr, std::uint16_t port);

    int fd_ = -1;
    std::uint32_t ifaceAddr_ = 0;  // network byte order
    std::uint16_t port_ = 1900;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SsdpConfig config_;
    std::vector<Search> searches_;
};

}  // namespace emu
