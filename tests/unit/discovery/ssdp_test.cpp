// The SSDP reply filter, bytes in, and one search on loopback against emulated responders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_timing.h"
#include "discovery/ssdp_search.h"
#include "emulator/ssdp_responder.h"
#include "netns/netns_bed.h"
#include "platform/platform.h"

namespace {

// Checks SSDP discovery in three stages: the request text and reply parser on plain strings, whole
// searches against emulated responders, and the choice or failure of the adapter to search on. In
// a search test the responders are configured first, then ssdpSearch or searchCameras fills a
// DiscoveryContext, whose entries and return code are compared with the setup. The fixture owns
// its responders until TearDown, and its test bodies run inside a private namespace when one could
// be made. Log checks share one global debug sink, which has to be unset before the capture
// objects go out of scope.
const char* kMakerServer = "Linux/5.10 UPnP/1.0 Vantor Corporation VantorImagingDevice/1.0";

// Adds one line end after the headers. Headers that already end in CRLF therefore get the closing
// blank line, while those passed without one end in a single CRLF and have no blank line.
std::string reply(const std::string& headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

TEST(SsdpRequest, MatchesTheWireFormat) {
    EXPECT_EQ(
        ts::formatSearchRequest(3),
        "M-SEARCH * "
        "HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nST:ssdp:all\r\nMX:3\r\n\r\n");
    // Zero and 255 go out as written, neither clamped nor replaced by a default.
    EXPECT_NE(ts::formatSearchRequest(0).find("\r\nMX:0\r\n"), std::string::npos);
    EXPECT_NE(ts::formatSearchRequest(255).find("\r\nMX:255\r\n"), std::string::npos);
}

TEST(FindText, PlainAndCaseInsensitive) {
    const char* text = "abc Location: x";
    // The result points into the caller's text at the start of the match, not behind it: "abc " is
    // four characters, hence text + 4.
    EXPECT_EQ(ts::findText(text, "Location: ", false), text + 4);
    EXPECT_EQ(ts::findText(text, "LOCATION: ", false), nullptr);
    EXPECT_EQ(ts::findText(text, "LOCATION: ", true), text + 4);
    EXPECT_EQ(ts::findText(text, "location: ", true), text + 4);
    EXPECT_EQ(ts::findText(text, "nowhere", true), nullptr);
    // The needle is a pattern: one that does not compile is never found, and nothing throws.
    EXPECT_EQ(ts::findText(text, "(unclosed", true), nullptr);
    // The dot stands for the "o" of "Location", so this passes only if the needle is treated as a
    // pattern.
    EXPECT_EQ(ts::findText(text, "L.cation", true), text + 4);
    EXPECT_EQ(ts::findText(nullptr, "x", true), nullptr);
}

TEST(SsdpReply, AcceptsAndReadsValues) {
    // The location and server fields are expectations for accepted replies alone; in rejected rows
    // they are fillers that nothing compares.
    struct Case {
        const char* name;
        std::string datagram;
        bool ok;
        std::string location;
        std::string server;
    } cases[] = {
        {"capitals", reply("LOCATION: http://a/dd.xml\r\nSERVER: " + std::string(kMakerServer) + "\r\n"),
         true, "http://a/dd.xml", kMakerServer},
        {"lower case", reply("location: http://b/\r\nserver: " + std::string(kMakerServer) + "\r\n"), true,
         "http://b/", kMakerServer},
        {"mixed case", reply("LoCaTiOn: http://c/\r\nSeRvEr: " + std::string(kMakerServer) + "\r\n"), true,
         "http://c/", kMakerServer},
        {"no blank after colon", reply("LOCATION:http://d/\r\nSERVER: " + std::string(kMakerServer) + "\r\n"),
         false, "", ""},
        {"maker texts elsewhere",
         reply("LOCATION: http://e/\r\nSERVER: x\r\nX-A: Vantor Corporation\r\nX-B: VantorImagingDevice\r\n"),
         true, "http://e/", "x"},
        {"maker name missing", reply("LOCATION: http://f/\r\nSERVER: VantorImagingDevice\r\n"), false, "",
         ""},
        {"device text missing", reply("LOCATION: http://f/\r\nSERVER: Vantor Corporation\r\n"), false, "",
         ""},
        {"maker in other case",
         reply("LOCATION: http://f/\r\nSERVER: vantor corporation VantorImagingDevice\r\n"), false, "", ""},
        {"no server header", reply("LOCATION: http://f/\r\nX: Vantor Corporation VantorImagingDevice\r\n"),
         false, "", ""},
        {"location without line end",
         "HTTP/1.1 200 OK\r\nSERVER: " + std::string(kMakerServer) + "\r\nLOCATION: http://g:1/dd.xml", true,
         "http://g:1/dd.xml", kMakerServer},
        {"blanks kept", reply("LOCATION:   http://h/ \r\nSERVER: " + std::string(kMakerServer) + "\r\n"),
         true, "  http://h/ ", kMakerServer},
        {"header inside a line",
         reply("X-NOTE: see LOCATION: http://i/\r\nSERVER: " + std::string(kMakerServer)), true, "http://i/",
         kMakerServer},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        // The marker text shows up in the comparison if an accepted reply leaves an output
        // unwritten.
        std::string location = "unset", server = "unset";
        // The row name is attached to each check because the loop would otherwise not tell which
        // case failed.
        EXPECT_EQ(ts::parseSsdpReply(c.datagram.c_str(), &location, &server), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(location, c.location) << c.name;
            EXPECT_EQ(server, c.server) << c.name;
        }
    }
}

TEST(SsdpReply, EmulatorRepliesPassTheFilter) {
    emu::SsdpResponder r;
    emu::SsdpConfig c;
    c.location = "http://10.0.0.2:64321/dd.xml";
    for (const char* name : {"LOCATION", "location", "Location"}) {
        c.locationName = name;
        // Only "location" starts with a small l, so it is paired with "server"; the other two
        // spellings go with "Server".
        c.serverName = name[0] == 'l' ? "server" : "Server";
        r.setConfig(c);
        auto replies = r.replies();
        // Stops here on a wrong count, since an empty list would let the loop below pass without
        // checking a reply.
        ASSERT_EQ(replies.size(), 3u);
        for (const std::string& d : replies) {
            // Fresh strings for each reply, so a value left from the one before cannot satisfy the
            // comparison.
            std::string loc, srv;
            ASSERT_TRUE(ts::parseSsdpReply(d.c_str(), &loc, &srv)) << d;
            EXPECT_EQ(loc, c.location);
        }
    }
}

// The search's progress lines, as the host's log mask lets them through.
struct LineCapture {
    std::vector<std::string> lines;
    // Static so that it can serve as a plain function pointer; the capture object travels in ctx
    // and must outlive its time as the sink.
    static void sink(const char16_t* line, std::size_t len, void* ctx) {
        static_cast<LineCapture*>(ctx)->lines.push_back(plat::wideToNarrow(line, len));
    }
    // Looks for the text anywhere in a line, so whatever stands before or after it does not
    // matter.
    bool has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// One search through the loopback interface; responders answer from their own 127.0.0.x address.
// Where namespaces can be made, each test runs in a private one, so that searches and responders of
// other test processes on this machine's loopback cannot mix with ours.
class LoopbackSearch : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kLoopback = 0x0100007F;

    // Destroys the responders, so pointers handed out by addResponder must not be used after the
    // test body.
    void TearDown() override { responders.clear(); }

    // Builds the namespace once per process and returns its name, or an empty string if there is
    // none. If the bed exists but adding the namespace or its route failed, the name stays empty
    // and later calls do not try again.
    static const std::string& privateNamespace() {
        static std::unique_ptr<netns::Bed> bed;
        static std::string name;
        if (!bed && netns::Bed::unavailableReason().empty()) {
            bed = std::make_unique<netns::Bed>("tsdiscu");
            name = bed->add("lo");
            // The search joins the group on the default interface: it needs a route for it.
            if (!name.empty() && !bed->run("ip -n " + name + " route add 224.0.0.0/4 dev lo")) name.clear();
        }
        return name;
    }

    // Runs the body in the private namespace, or directly where none could be made. A skip or a
    // failed ASSERT inside the body leaves just that lambda, so tests keep all their checks within
    // it.
    void isolated(const std::function<void()>& body) {
        const std::string& ns = privateNamespace();
        if (ns.empty()) return body();
        // A namespace that was made but cannot be entered is a fault of the bed, not a reason to
        // search the machine's own adapters instead.
        ASSERT_TRUE(netns::runIn(ns, body)) << "cannot enter " << ns;
    }

    // Returns null if the responder cannot start, which callers must check before use. The vector
    // keeps ownership; it holds pointers, so earlier results stay valid when more responders are
    // added.
    emu::SsdpResponder* addResponder(const std::string& addr, const std::string& location) {
        auto r = std::make_unique<emu::SsdpResponder>();
        emu::SsdpConfig c;
        c.location = location;
        // Set before the start, so that even the first request is answered with this location.
        r->setConfig(c);
        if (!r->start(addr)) return nullptr;
        responders.push_back(std::move(r));
        return responders.back().get();
    }
    std::vector<std::unique_ptr<emu::SsdpResponder>> responders;
};

TEST_F(LoopbackSearch, MxZeroSendsTheRequestAndReturnsAtOnce) {
    isolated([&] {
        emu::SsdpResponder* r = addResponder("127.0.0.1", "http://127.0.0.1:1/dd.xml");
        if (!r) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        ts::DiscoveryContext ctx(0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ts::ssdpSearch(ctx, 0, kLoopback), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(ctx.size(), 0u);
        ASSERT_TRUE(r->waitForSearches(1, 2000));
        EXPECT_EQ(r->searches()[0].text, ts::formatSearchRequest(0));
        EXPECT_FALSE(r->waitForSearches(2, 300));  // sent once: no listening, no repeat
    });
}

// A responder that misses the first two searches (as over a lossy link) answers the third, which goes
// out within the first second; every send is logged.
TEST_F(LoopbackSearch, ThirdSearchFindsAResponderThatMissedTwo) {
    isolated([&] {
        emu::SsdpResponder* r = addResponder("127.0.0.8", "http://127.0.0.8:64321/dd.xml");
        if (!r) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        emu::SsdpConfig c = r->config();
        c.ignoreSearches = 2;
        r->setConfig(c);
        LineCapture log;
        plat::setDebugSink(&LineCapture::sink, &log);
        ts::DiscoveryContext ctx(ts::logcat::kProgress);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ts::ssdpSearch(ctx, 2, kLoopback), 0);
        plat::setDebugSink(nullptr, nullptr);
        ASSERT_EQ(ctx.size(), 1u);
        EXPECT_EQ(ctx.at(0)->location, "http://127.0.0.8:64321/dd.xml");
        const auto searches = r->searches();
        ASSERT_EQ(searches.size(), 3u);
        for (const auto& s : searches) EXPECT_EQ(s.text, ts::formatSearchRequest(2));
        std::size_t sends = 0;
        for (const std::string& l : log.lines)
            sends += l.find("ssdp: broadcast M-SEARCH.") != std::string::npos;
        EXPECT_EQ(sends, 3u);
        EXPECT_TRUE(log.has("ssdp: SSDP unicast socket receive buffer "));
        EXPECT_TRUE(log.has("ssdp: SSDP multicast socket receive buffer "));
        // The listening time stays MX seconds.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    });
}

// Replies from many cameras at once, more than the receive buffer the system granted can hold, spread
// over 50 ms: every pass takes all that is queued, so none is lost. Each address sends junk and one
// accepted reply, somewhere in the burst.
TEST_F(LoopbackSearch, BurstLargerThanTheBufferSpreadOver50MsAllTaken) {
    if (privateNamespace().empty()) GTEST_SKIP() << "needs a namespace of its own for 200 loopback senders";
    isolated([&] {
        emu::SsdpResponder* ear = addResponder("127.0.0.1", "");
        if (!ear) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        emu::SsdpConfig quiet = ear->config();
        quiet.answer = false;
        ear->setConfig(quiet);
        constexpr std::size_t kSize = 1000;
        // What the search's sockets are granted, asked for the same way, and how many of these
        // datagrams it holds: the system counts its own overhead per datagram too.
        int granted = 0;
        int holds = 0;
        {
            plat::SocketHandle probe(plat::udpSocket()), tx(plat::udpSocket());
            ASSERT_TRUE(plat::bindTo(probe.get(), kLoopback, 0));
            plat::setRecvBuffer(probe.get(), 1 << 20);
            granted = plat::recvBufferSize(probe.get());
            const std::string d(kSize, 'p');
            for (int i = 0; i < 20000; ++i)
                plat::sendTo(tx.get(), d.data(), d.size(), kLoopback, plat::localPort(probe.get()));
            plat::setNonBlocking(probe.get(), true);
            char buf[kSize];
            while (plat::recvBytes(probe.get(), buf, sizeof buf).n > 0) ++holds;
        }
        ASSERT_GT(granted, 0);
        ASSERT_GT(holds, 0);
        ASSERT_LT(holds, 20000);
        constexpr int kAddresses = 200;
        const int rounds = holds * 6 / 5 / kAddresses + 1;  // a fifth more than the buffer holds
        std::vector<plat::SocketHandle> senders;
        for (int k = 0; k < kAddresses; ++k) {
            senders.emplace_back(plat::udpSocket());
            const std::uint32_t addr = 127u | 0u << 8 | (1u + k / 250) << 16 | (1u + k % 250) << 24;
            ASSERT_TRUE(plat::bindTo(senders.back().get(), addr, 0)) << k;
        }
        std::thread burst([&] {
            if (!ear->waitForSearches(1, 5000)) return;
            const auto search = ear->searches()[0];
            std::uint32_t to = 0;
            plat::parseIPv4(search.from.c_str(), &to);
            const int total = rounds * kAddresses;
            const auto start = std::chrono::steady_clock::now();
            int sent = 0;
            for (int slice = 1; slice <= 50; ++slice) {
                for (; sent < total * slice / 50; ++sent) {
                    const int k = sent % kAddresses, round = sent / kAddresses;
                    std::string d;
                    if (round == k % rounds) {
                        const std::string a =
                            plat::formatIPv4(127u | 0u << 8 | (1u + k / 250) << 16 | (1u + k % 250) << 24);
                        d = reply("LOCATION: http://" + a + "/dd.xml\r\nSERVER: " + kMakerServer);
                    }
                    d.resize(kSize, 'j');
                    plat::sendTo(senders[k].get(), d.data(), d.size(), to, search.port);
                }
                std::this_thread::sleep_until(start + std::chrono::milliseconds(slice));
            }
        });
        LineCapture log;
        plat::setDebugSink(&LineCapture::sink, &log);
        ts::DiscoveryContext ctx(ts::logcat::kProgress);
        EXPECT_EQ(ts::ssdpSearch(ctx, 1, kLoopback), 0);
        plat::setDebugSink(nullptr, nullptr);
        burst.join();
        EXPECT_GT(rounds * kAddresses, holds);
        EXPECT_EQ(ctx.size(), static_cast<std::size_t>(kAddresses));
        EXPECT_TRUE(
            log.has("ssdp: SSDP unicast socket receive buffer " + std::to_string(granted) + " bytes."));
    });
}

TEST_F(LoopbackSearch, EachResponderListedOnceWithItsFirstReply) {
    isolated([&] {
        emu::SsdpResponder* a = addResponder("127.0.0.2", "http://127.0.0.2:100/dd.xml");
        emu::SsdpResponder* b = addResponder("127.0.0.3", "http://127.0.0.3:200/dd.xml");
        emu::SsdpResponder* other = addResponder("127.0.0.4", "http://127.0.0.4:300/dd.xml");
        if (!a || !b || !other) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        emu::SsdpConfig foreign = other->config();
        foreign.server = "Linux UPnP/1.0 OtherMaker/1.0";
        other->setConfig(foreign);
        // b's replies differ: only the first one counts.
        emu::SsdpConfig bc = b->config();
        bc.rawReplies = {
            reply("location: http://127.0.0.3:200/dd.xml\r\nServer: " + std::string(kMakerServer)),
            reply("LOCATION: http://127.0.0.3:999/dd.xml\r\nSERVER: " + std::string(kMakerServer))};
        b->setConfig(bc);

        ts::DiscoveryContext ctx(0);
        EXPECT_EQ(ts::ssdpSearch(ctx, 1, kLoopback), 0);
        ASSERT_EQ(ctx.size(), 2u);
        const ts::SsdpResponder* first = ctx.at(0);
        const ts::SsdpResponder* second = ctx.at(1);
        if (first->ipAddress != 0x0200007Fu) std::swap(first, second);
        EXPECT_EQ(first->ipAddress, 0x0200007Fu);
        EXPECT_EQ(first->location, "http://127.0.0.2:100/dd.xml");
        EXPECT_EQ(first->server, kMakerServer);
        EXPECT_EQ(second->ipAddress, 0x0300007Fu);
        EXPECT_EQ(second->location, "http://127.0.0.3:200/dd.xml");
        EXPECT_EQ(ctx.at(2), nullptr);
        // Three searches heard and answered three times, each responder listed once all the same.
        EXPECT_TRUE(other->waitForSearches(3, 2000));
        EXPECT_EQ(other->searches().size(), 3u);
    });
}

TEST_F(LoopbackSearch, OversizedAndUnterminatedDatagramsStayInTheBuffer) {
    isolated([&] {
        // The location is left empty because the raw replies set below supply the whole datagram.
        emu::SsdpResponder* big = addResponder("127.0.0.5", "");
        emu::SsdpResponder* bare = addResponder("127.0.0.6", "");
        if (!big || !bare) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        // 1500 bytes: the search reads 1024 of them; the headers sit at the end and are cut off.
        emu::SsdpConfig c = big->config();
        c.rawReplies = {std::string(1400, 'x') +
                        "\r\nLOCATION: http://127.0.0.5/\r\nSERVER: " + kMakerServer};
        big->setConfig(c);
        // Exactly 1024 bytes with no line end: the value runs to the end of the datagram.
        c = bare->config();
        std::string head = std::string("SERVER: ") + kMakerServer + "\r\nLOCATION: http://127.0.0.6/";
        // Pads to the read size exactly: the head is 99 characters, so 925 letters follow and the
        // total is 1024. One more would be cut off and the expected location would no longer
        // match.
        c.rawReplies = {head + std::string(1024 - head.size(), 'z')};
        bare->setConfig(c);

        ts::DiscoveryContext ctx(0);
        EXPECT_EQ(ts::ssdpSearch(ctx, 1, kLoopback), 0);
        // One entry: the oversized reply lost its headers and was dropped, while the one that just
        // fills the buffer was kept.
        ASSERT_EQ(ctx.size(), 1u);
        EXPECT_EQ(ctx.at(0)->ipAddress, 0x0600007Fu);
        EXPECT_EQ(ctx.at(0)->location, "http://127.0.0.6/" + std::string(1024 - head.size(), 'z'));
    });
}

TEST_F(LoopbackSearch, LogsItsStepsUnderTheProgressMask) {
    isolated([&] {
        if (!addResponder("127.0.0.7", "http://127.0.0.7/dd.xml"))
            GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        LineCapture quiet, loud;
        plat::setDebugSink(&LineCapture::sink, &quiet);
        ts::DiscoveryContext silent(ts::logcat::kFailure);
        // Even with MX 0 the request is sent, so a progress line that slipped past the failure
        // mask would be caught here.
        ts::ssdpSearch(silent, 0, kLoopback);
        plat::setDebugSink(&LineCapture::sink, &loud);
        ts::DiscoveryContext ctx(ts::logcat::kProgress);
        ts::ssdpSearch(ctx, 1, kLoopback);
        // Must come before quiet and loud go out of scope, as the sink still holds a pointer to
        // one of them.
        plat::setDebugSink(nullptr, nullptr);
        EXPECT_TRUE(quiet.lines.empty());
        EXPECT_TRUE(loud.has("ssdp: broadcast M-SEARCH."));
        EXPECT_TRUE(loud.has("ssdp: Catch Unicasted NOTIFICATION "));
        EXPECT_TRUE(loud.has("IP=127.0.0.7"));
        EXPECT_EQ(ctx.size(), 1u);
    });
}

// A machine whose only adapter is loopback has no adapter to search: the search fails with -1
// whatever the flag, and nothing goes out.
TEST_F(LoopbackSearch, OnlyLoopbackMeansNoAdapterList) {
    // Without a namespace this test would search the machine's real adapters and its expectation
    // would not hold.
    if (privateNamespace().empty()) GTEST_SKIP() << "needs a namespace with loopback alone";
    isolated([&] {
        // Serves as a witness: it listens where a wrongly sent request would arrive.
        emu::SsdpResponder* r = addResponder("127.0.0.1", "http://127.0.0.1:1/dd.xml");
        if (!r) GTEST_SKIP() << "cannot bind the SSDP port on loopback";
        ts::DiscoveryContext ctx(0);
        EXPECT_EQ(ts::searchCameras(ctx, 1, true), -1);
        EXPECT_EQ(ts::searchCameras(ctx, 1, false), -1);
        EXPECT_EQ(ctx.size(), 0u);
        // Here the wait is expected to run out; it gives a stray request 200 ms to turn up.
        EXPECT_FALSE(r->waitForSearches(1, 200));
    });
}

// A search through an address that no local adapter has cannot choose its interface: it ends at
// once with -1, and only the failure lines go out, under the failure mask.
TEST(SsdpSearchFailure, ForeignInterfaceAddressEndsTheSearch) {
    const std::uint32_t foreign = 192u | 0u << 8 | 2u << 16 | 77u << 24;  // 192.0.2.77
    LineCapture failures, progress;
    plat::setDebugSink(&LineCapture::sink, &failures);
    ts::DiscoveryContext failCtx(ts::logcat::kFailure);
    auto t0 = std::chrono::steady_clock::now();
    const int rc = ts::ssdpSearch(failCtx, 1, foreign);
    // Taken before the second search, so the limit below applies to the first one alone.
    const auto took = std::chrono::steady_clock::now() - t0;
    // Changing the sink between the searches keeps the lines of each mask apart.
    plat::setDebugSink(&LineCapture::sink, &progress);
    ts::DiscoveryContext progressCtx(ts::logcat::kProgress);
    const int rc2 = ts::ssdpSearch(progressCtx, 1, foreign);
    plat::setDebugSink(nullptr, nullptr);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(rc2, -1);
    EXPECT_LT(took, std::chrono::milliseconds(500));  // no listening period
    EXPECT_EQ(failCtx.size(), 0u);
    ASSERT_EQ(failures.lines.size(), 1u);
    EXPECT_NE(failures.lines[0].find("ssdp: Cannot broadcast M-SEARCH."), std::string::npos)
        << failures.lines[0];
    EXPECT_FALSE(failures.has("ssdp: broadcast M-SEARCH."));
    // The attempt is announced before it fails, so the progress mask shows that one line and
    // leaves out the failure.
    ASSERT_EQ(progress.lines.size(), 1u);
    EXPECT_NE(progress.lines[0].find("ssdp: broadcast M-SEARCH."), std::string::npos) << progress.lines[0];
    EXPECT_FALSE(progress.has("Cannot"));
}

TEST(SearchCameras, LeavesOutTheLoopbackAdapter) {
    // Inside namespaces of our own: loopback and one veth adapter to a peer, so the search goes out
    // on a network this test made and never on the machine's own adapters.
    if (!netns::Bed::unavailableReason().empty()) GTEST_SKIP() << netns::Bed::unavailableReason();
    netns::Bed bed("tsdiscs");
    const std::string host = bed.add("host");
    const std::string peer = bed.add("peer");
    // The chain stops at the first command that fails, and the skip message names it. Both ends of
    // the veth pair are brought up because neither has a carrier while the other is down.
    const bool built = !host.empty() && !peer.empty() &&
                       bed.run("ip -n " + host + " link add v0 type veth peer name v1 netns " + peer) &&
                       bed.run("ip -n " + host + " addr add 10.232.0.1/24 dev v0") &&
                       bed.run("ip -n " + host + " link set v0 up") &&
                       bed.run("ip -n " + host + " route add 224.0.0.0/4 dev v0") &&
                       bed.run("ip -n " + peer + " link set v1 up");
    if (!built) GTEST_SKIP() << "cannot build the namespaces: " << bed.firstFailure();
    // The timing is global to the process, so it is saved here and put back for the tests that
    // follow.
    ts::DiscoveryTiming saved = ts::g_discoveryTiming;
    ts::g_discoveryTiming.ssdpPassMs = 1;
    std::size_t expected = 0;
    int rc = 0;
    bool listening = false;
    std::size_t loopbackSearches = 0;
    // Results are carried out through captured variables and checked afterwards, since an ASSERT
    // in the lambda would not end the test.
    const bool entered = netns::runIn(host, [&] {
        // Counts adapters that are not loopback and have an address; here that should be v0 alone.
        for (const plat::Adapter& a : plat::ipv4Adapters())
            if (!a.loopback && a.address != 0) ++expected;
        emu::SsdpResponder r;
        // A failed bind is noted rather than treated as an error; the loopback check is then left
        // out, as zero requests would prove nothing.
        listening = r.start("127.0.0.1");
        ts::DiscoveryContext ctx(0);
        rc = ts::searchCameras(ctx, 1, true);
        // Nothing went out through loopback.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loopbackSearches = r.searches().size();
    });
    // Restored before the first assertion, which could otherwise return early and leave the
    // changed timing in place.
    ts::g_discoveryTiming = saved;
    ASSERT_TRUE(entered);
    EXPECT_EQ(expected, 1u);
    // No responder was started on the peer, so finding no camera still counts as a successful
    // search.
    EXPECT_EQ(rc, 0);
    if (listening) {
        EXPECT_EQ(loopbackSearches, 0u);
    }
}

}  // namespace
