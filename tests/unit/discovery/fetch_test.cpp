// The description fetch over real sockets against the emulator's web server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "discovery/description_fetch.h"
#include "discovery/discovery_timing.h"
#include "discovery/http_client.h"
#include "emulator/http_server.h"

namespace {

// On a little-endian machine these bytes lie in memory as 7F 00 00 01, which is network order.
// That is why the connect tests can assign the value to s_addr without converting it.
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

// Restores the timing values a test changed.
struct TimingScope {
    // The timing values are global to the process. Restoring them in the destructor also covers a
    // test that leaves early through a failed ASSERT, so later tests do not inherit shortened
    // time-outs.
    ts::DiscoveryTiming saved = ts::g_discoveryTiming;
    ~TimingScope() { ts::g_discoveryTiming = saved; }
};

std::uint64_t msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// The port is asked of the server, so the server has to be started before this is called.
std::string urlFor(const emu::HttpServer& s) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/dd.xml";
}

class FetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setDescription(docs);
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a server
        // that did not start.
        ASSERT_TRUE(server.start());
    }
    bool fetch(ts::DescriptionFields* f) {
        // 64321 is only the fallback port. The URL carries the server's real one, which takes
        // precedence.
        return ts::fetchDescription(kLoopback, 64321, urlFor(server).c_str(), f);
    }

    // A test that changes these documents passes them to setDescription again before the next
    // fetch.
    emu::DescriptionDocs docs;
    emu::HttpServer server;
};

TEST_F(FetchTest, FetchesBothDocumentsOnTwoConnections) {
    ts::DescriptionFields f{};
    ASSERT_TRUE(fetch(&f));
    EXPECT_STREQ(f.friendlyName, "Emulated Camera");
    EXPECT_STREQ(f.modelName, "ZRDA-2");
    auto reqs = server.requests();
    // Fatal on purpose, as the lines below index both entries.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/dd.xml");
    EXPECT_EQ(reqs[1].path, "/DigitalImagingDesc.xml");
    // The two documents travel on separate connections even though the request asks for
    // keep-alive.
    EXPECT_NE(reqs[0].connection, reqs[1].connection);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(reqs[0].text,
              "GET /dd.xml HTTP/1.1\r\nHost: " + host +
                  "\r\nConnection: keep-alive\r\nAccept: text/html,application/xhtml+xml\r\n\r\n");
}

TEST_F(FetchTest, OnlyThePortIsTakenFromTheUrl) {
    // Another host and path in the URL: the fetch still goes to the given address and fixed paths.
    const std::string url = "http://10.99.99.99:" + std::to_string(server.port()) + "/elsewhere/desc.xml";
    ts::DescriptionFields f{};
    // The default port is 1 here, where the emulator does not listen, so success proves that the
    // port came from the URL. The call further down turns this round: the URL has no port and the
    // default is the right one.
    ASSERT_TRUE(ts::fetchDescription(kLoopback, 1, url.c_str(), &f));
    EXPECT_EQ(server.requests()[0].path, "/dd.xml");
    // Without a port in the URL the default port is used.
    ASSERT_TRUE(ts::fetchDescription(kLoopback, server.port(), "http://127.0.0.1/dd.xml", &f));
    // Two fetches of two documents each.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(FetchTest, DocumentsInPiecesAreJoined) {
    server.setDelivery(emu::HttpDelivery::pieces(100, 20));
    ts::DescriptionFields f{};
    ASSERT_TRUE(fetch(&f));
    EXPECT_STREQ(f.udn, "00000000-0000-1010-8000-0123456789ab");
}

TEST_F(FetchTest, FailsWhenADocumentIsEmptyOrCutShort) {
    ts::DescriptionFields f{};
    // Each step spoils one document and leaves the other whole, so the failure can only come from
    // the spoiled one. That is why the second document is set back to whole before the first is
    // cut.
    server.setDelivery("/DigitalImagingDesc.xml", emu::HttpDelivery::cut(0));
    EXPECT_FALSE(fetch(&f));
    server.setDelivery("/DigitalImagingDesc.xml", emu::HttpDelivery::whole());
    const std::string dd = emu::HttpServer::okReply(docs.ddXml());
    // The cut position is searched in the complete reply, headers included, because delivery
    // counts from the first byte sent. The document then ends just before the closing UDN tag.
    server.setDelivery("/dd.xml", emu::HttpDelivery::cut(dd.find("</UDN>")));
    EXPECT_FALSE(fetch(&f));
    server.setDelivery("/dd.xml", emu::HttpDelivery::cut(0));
    EXPECT_FALSE(fetch(&f));
}

TEST_F(FetchTest, RefusedConnectionFailsAtOnce) {
    // Taken while the server still runs, so that the URL names a port that was open a moment ago.
    const std::string url = urlFor(server);
    server.stop();
    ts::DescriptionFields f{};
    EXPECT_FALSE(ts::fetchDescription(kLoopback, 64321, url.c_str(), &f));
    std::uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
    // A refused first connection is reported as 0 with an all-zero address, so a caller has to
    // look at the bytes as well as the result. The ones put in beforehand show that the call
    // itself clears them.
    EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, url.c_str()), 0u);
    for (std::uint8_t b : mac) EXPECT_EQ(b, 0);
}

TEST_F(FetchTest, SilentSecondConnectionIsBounded) {
    TimingScope timing;
    ts::g_discoveryTiming.httpTimeoutMs = 100;
    server.setDelivery("/DigitalImagingDesc.xml", emu::HttpDelivery::silence());
    ts::DescriptionFields f{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(&f));
    // Ten reads of at most 100 ms each, not an endless wait.
    EXPECT_GE(msSince(t0), 900u);
    // At the real bound of 3 s, ten silent reads would take 30 s, so this limit also shows that
    // the shortened time-out is in use.
    EXPECT_LT(msSince(t0), 10000u);
}

TEST_F(FetchTest, MacAddressIsFetchedAgainOnDemand) {
    std::uint8_t mac[6];
    ASSERT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()), 0u);
    const std::uint8_t first[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(std::memcmp(mac, first, 6), 0);

    // The camera at the address now reports another address.
    docs.macAddress = "02:00:00:00:00:09";
    server.setDescription(docs);
    // The same address and URL give a different result, so nothing is remembered from the first
    // call.
    ASSERT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()), 0u);
    const std::uint8_t second[6] = {0x02, 0, 0, 0, 0, 0x09};
    EXPECT_EQ(std::memcmp(mac, second, 6), 0);

    // No MAC element: the UDN's last group.
    docs.macAddress.reset();
    server.setDescription(docs);
    ASSERT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()), 0u);
    // The last group of the UDN, 0123456789ab, read as six pairs of hex digits.
    const std::uint8_t fromUdn[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
    EXPECT_EQ(std::memcmp(mac, fromUdn, 6), 0);
}

TEST_F(FetchTest, MacAddressFailureCodes) {
    std::uint8_t mac[6];
    docs.macAddress = "00:11:22:33:44:5";  // 16 characters
    server.setDescription(docs);
    // A full address has 17 characters. One that is too short counts as a parse failure, and the
    // UDN is not used in its place.
    EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()),
              ts::kResultDescriptionParse);

    server.setDelivery("/DigitalImagingDesc.xml", emu::HttpDelivery::cut(0));
    // The malformed address is still set, yet the fetch code is returned: an empty reply is
    // reported before any parsing.
    EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()),
              ts::kResultDescriptionFetch);

    // The size of the first reply does not matter.
    server.setDelivery("/DigitalImagingDesc.xml", emu::HttpDelivery::whole());
    server.setDelivery("/dd.xml", emu::HttpDelivery::cut(0));
    docs.macAddress = "00:11:22:33:44:55";
    server.setDescription(docs);
    // fetchDescription fails on the same empty first document, while the MAC address needs only
    // the second one.
    EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()), 0u);
}

TEST(FetchMacAddress, SecondConnectionRefused) {
    emu::HttpServer server;
    server.setDescription(emu::DescriptionDocs{});
    // The first connection is accepted and the second refused. Unlike a refusal of the first,
    // which gives 0, this one is reported as a failed fetch.
    server.setAcceptLimit(1);
    ASSERT_TRUE(server.start());
    std::uint8_t mac[6];
    EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()),
              ts::kResultDescriptionFetch);
    EXPECT_EQ(server.connectionCount(), 1u);
}

// requestDocument on its own: what lands in the buffer.
class RequestDocumentTest : public ::testing::Test {
  protected:
    std::int32_t get(emu::HttpServer& s, char* buf) {
        ts::ConnectResult c = ts::connectWithTimeout(ts::Timeout{3, 0}, kLoopback, s.port());
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(c.connected);
        std::int32_t n =
            ts::requestDocument(c.socket.get(), "/doc", "127.0.0.1", s.port(), buf, ts::kDocumentCapacity);
        return n;
    }
    emu::HttpServer server;
    // One byte more than the capacity passed to requestDocument, which writes a terminator behind
    // a full buffer.
    char buf[ts::kDocumentCapacity + 1];
};

TEST_F(RequestDocumentTest, ReplySizesAroundTheCapacity) {
    ASSERT_TRUE(server.start());
    for (std::size_t size : {2047u, 2048u, 2049u, 5000u}) {
        server.setReply("/doc", std::string(size, 'r'));
        // Filled with a non-zero byte, so each terminator found afterwards must have been written
        // by the call.
        std::memset(buf, 'x', sizeof buf);
        const std::int32_t n = get(server, buf);
        const std::size_t want = size < ts::kDocumentCapacity ? size : ts::kDocumentCapacity;
        EXPECT_EQ(static_cast<std::size_t>(n), want) << size;
        EXPECT_EQ(std::strlen(buf), want) << size;  // always terminated
        // For a reply shorter than the capacity this byte lies beyond the text's own terminator,
        // and it is zero all the same.
        EXPECT_EQ(buf[ts::kDocumentCapacity], '\0');
    }
}

TEST_F(RequestDocumentTest, KeepsOnlyTheFirstTenPieces) {
    ASSERT_TRUE(server.start());
    server.setReply("/doc", std::string(12 * 10, 'p'));
    // Pieces far enough apart that every read takes exactly one.
    server.setDelivery(emu::HttpDelivery::pieces(10, 120));
    // The server sends twelve pieces of 10 bytes. Ten reads take 100 bytes and the last two pieces
    // are dropped.
    EXPECT_EQ(get(server, buf), 100);
}

TEST_F(RequestDocumentTest, ClosedConnectionEndsTheReadsKeptOpenUsesThemAll) {
    TimingScope timing;
    ts::g_discoveryTiming.httpTimeoutMs = 200;
    ASSERT_TRUE(server.start());
    // This reply has no headers and so names no length. Only the server's close or the last
    // permitted read can end it.
    server.setReply("/doc", "short reply");

    server.setDelivery(emu::HttpDelivery::keptOpen());
    auto t0 = std::chrono::steady_clock::now();
    ts::ConnectResult c = ts::connectWithTimeout(ts::Timeout{0, 200000}, kLoopback, server.port());
    ASSERT_TRUE(c.connected);
    EXPECT_EQ(
        ts::requestDocument(c.socket.get(), "/doc", "127.0.0.1", server.port(), buf, ts::kDocumentCapacity),
        11);
    c.socket.reset();
    const std::uint64_t keptOpen = msSince(t0);
    // The first of the ten reads gets the 11 bytes and the other nine wait 200 ms each, 1800 ms in
    // all. The closed connection below must stay under that same figure.
    EXPECT_GE(keptOpen, 9u * 200u);  // nine reads ran into the time-out

    server.setDelivery(emu::HttpDelivery::whole());
    t0 = std::chrono::steady_clock::now();
    c = ts::connectWithTimeout(ts::Timeout{0, 200000}, kLoopback, server.port());
    EXPECT_EQ(
        ts::requestDocument(c.socket.get(), "/doc", "127.0.0.1", server.port(), buf, ts::kDocumentCapacity),
        11);
    c.socket.reset();
    EXPECT_LT(msSince(t0), 9u * 200u);
    EXPECT_STREQ(buf, "short reply");
}

TEST_F(RequestDocumentTest, SilentServerWaitsTheRealReceiveTimeOut) {
    TimingScope timing;
    ts::g_discoveryTiming.httpReadAttempts = 1;  // one read at the real 3 s bound
    ASSERT_TRUE(server.start());
    server.setDelivery(emu::HttpDelivery::silence());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(server, buf), 0);
    // The 100 ms below the nominal 3 s leave room for timer rounding.
    EXPECT_GE(msSince(t0), 2900u);
    EXPECT_STREQ(buf, "");
}

TEST(ConnectWithTimeout, RefusedIsNotConnected) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    // Port 0 lets the system choose a free port, and getsockname then tells which one. As nothing
    // listens on it after the close, a connect is refused immediately.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);  // the port is now closed
    ts::ConnectResult c = ts::connectWithTimeout(ts::Timeout{3, 0}, kLoopback, ntohs(sa.sin_port));
    EXPECT_FALSE(c.connected);
    EXPECT_FALSE(c.timedOut);  // an answer: the fetch does not try again
    // The result holds an open socket even when the connect failed, so success has to be read from
    // connected and not from the socket.
    EXPECT_TRUE(c.socket.valid());
}

TEST(ConnectWithTimeout, UnansweredConnectGivesUpAfterThreeSeconds) {
    // A listener whose accept queue is full drops further SYNs: the connect hangs until our bound.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The shortest queue that can be asked for, so that a few connects nobody accepts fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint16_t port = ntohs(sa.sin_port);
    // Kept in a vector because a filler that went out of scope would close its connection. The
    // first ones take up the queue, and the last one tells whether it is full.
    std::vector<ts::ConnectResult> fillers;
    for (int i = 0; i < 4; ++i)
        fillers.push_back(ts::connectWithTimeout(ts::Timeout{0, 300000}, kLoopback, port));
    const bool queueFull = !fillers.back().connected;
    if (queueFull) {
        auto t0 = std::chrono::steady_clock::now();
        ts::ConnectResult c = ts::connectWithTimeout(ts::Timeout{3, 0}, kLoopback, port);
        const std::uint64_t ms = msSince(t0);
        EXPECT_FALSE(c.connected);
        EXPECT_TRUE(c.timedOut);
        EXPECT_GE(ms, 2900u);
        EXPECT_LT(ms, 8000u);
    }
    fillers.clear();
    ::close(fd);
    // The skip returns from the test, so it comes after the cleanup; placed earlier it would leave
    // the listener open.
    if (!queueFull) GTEST_SKIP() << "this kernel accepts connects beyond the listen queue";
}

}  // namespace

// A reply that names its length is complete once that many body bytes arrived; without the header only
// the server's close ends it.
TEST(ReplyComplete, ContentLengthDecides) {
    // The rows pin how the header is matched: at the start of a line, in either case, with or
    // without blanks before the number. The body may be longer than announced. Taking
    // "X-Content-Length: 1" for the header would make its one-byte body look complete.
    struct Case {
        const char* reply;
        bool complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, more", true},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:5\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length:   0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},  // headers not ended yet
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\n\r\nh", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nhello", false},
        {"HTTP/1.1 200 Content-Length: 1\r\n\r\nh", false},  // the status line is no header
        {"short reply", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ts::replyComplete(c.reply, std::strlen(c.reply)), c.complete) << c.reply;
}

// A server that keeps the connection open after a reply with Content-Length: both documents arrive whole
// without any read waiting for the receive time-out (3 s, the real value), even when the reply comes in
// pieces over several reads.
TEST_F(FetchTest, KeptOpenConnectionEndsAtContentLength) {
    // The second delivery is built in place by a lambda that is called at once, since it combines
    // sending in pieces with keeping the connection open.
    for (const emu::HttpDelivery& d : {emu::HttpDelivery::keptOpen(), [] {
                                           emu::HttpDelivery p = emu::HttpDelivery::pieces(100, 20);
                                           p.keepOpen = true;
                                           return p;
                                       }()}) {
        server.setDelivery(d);
        ts::DescriptionFields f{};
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(fetch(&f));
        // Below a single receive time-out of 3 s, so even one read that waited for more data would
        // fail the test.
        EXPECT_LT(msSince(t0), 2500u);
        EXPECT_STREQ(f.modelName, "ZRDA-2");
        EXPECT_STREQ(f.pairingNecessity, "Necessary");
        std::uint8_t mac[6];
        EXPECT_EQ(ts::fetchMacAddress(kLoopback, 64321, mac, urlFor(server).c_str()), 0u);
        EXPECT_EQ(mac[5], 0x5e);
    }
}
