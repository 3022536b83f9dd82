// The transport's SSH path with a tunnel of the test's own: the order of the steps, the code of each
// failure, and the port-base search.
#include <gtest/gtest.h>

#include <vector>

#include "ptpip/ptpip_connection.h"

namespace {

struct Script {
    int32_t start = 0, serverAuth = 0, userAuth = 0;
    int forwardFailures = 0;  // this many startPortForwarding calls fail first
    uint16_t closedPort = 0;  // forwards point here: bound by the test, never listening
    std::vector<uint16_t> bases;
    std::vector<std::string> calls;
    ts::ssh::SshTunnelSettings settings;
    bool made = true;
};

class FakeTunnel : public ts::ssh::SshTunnel {
  public:
    explicit FakeTunnel(Script* s) : s_(s) {}
    int32_t startSsh() override { return note("start"), s_->start; }
    int32_t serverAuthSsh() override { return note("serverAuth"), s_->serverAuth; }
    int32_t userAuthSsh(uint32_t type) override {
        return note("userAuth" + std::to_string(type)), s_->userAuth;
    }
    int32_t startPortForwarding(uint16_t base, uint16_t ports[4], uint32_t* count) override {
        s_->bases.push_back(base);
        if (static_cast<int>(s_->bases.size()) <= s_->forwardFailures) return -1;
        ports[1] = ports[2] = ports[3] = s_->closedPort;
        *count = 4;
        return 0;
    }
    void stopSsh() override { note("stop"); }
    int32_t changePortForwarding(uint16_t, uint16_t) override { return 0; }

  private:
    void note(const std::string& c) { s_->calls.push_back(c); }
    Script* s_;
};

// Opens with the fake tunnel; its forwards name a port this test holds bound without listening, so
// no other program can answer there and a successful SSH path ends at the PTP/IP connect (-4), with
// the tunnel stopped.
ts::PtpipResult openWith(Script& s, uint16_t base) {
    plat::SocketHandle held(plat::tcpSocket());
    if (!held.valid() || !plat::bindTo(held.get(), 0x0100007F, 0))
        return static_cast<ts::PtpipResult>(1);  // no transport result: every case fails
    s.closedPort = plat::localPort(held.get());
    ts::ptpipconnection conn;
    conn.setSshSettings("admin", "pw", "FP", 2);
    conn.setSshTunnelFactory(
        [&s](ts::ssh::SshTunnelSettings&& settings) -> std::unique_ptr<ts::ssh::SshTunnel> {
            s.settings = settings;
            if (!s.made) return nullptr;
            return std::make_unique<FakeTunnel>(&s);
        });
    ts::ptpipTiming().connectSlices = 1;
    ts::ptpipTiming().connectSliceMs = 50;
    const uint16_t ports[4] = {22, 64321, 1, 8080};
    ts::PtpipResult r = conn.openPTPIP("192.0.2.1", 0, 0, ports, 4, base);
    ts::resetPtpipTiming();
    return r;
}

}  // namespace

TEST(SshPath, EachStepFailsWithItsOwnCode) {
    struct Case {
        Script script;
        ts::PtpipResult result;
        std::vector<std::string> calls;
    } cases[] = {
        {[] {
             Script s;
             s.made = false;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_CREATE,
         {}},
        {[] {
             Script s;
             s.start = -1;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_START,
         {"start", "stop"}},
        {[] {
             Script s;
             s.serverAuth = -13;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_SERVER_AUTH,
         {"start", "serverAuth", "stop"}},
        {[] {
             Script s;
             s.userAuth = -18;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_USER_AUTH,
         {"start", "serverAuth", "userAuth2", "stop"}},
        // Out of memory during the log-in is no refused password.
        {[] {
             Script s;
             s.userAuth = ts::ssh::kSshOutOfMemory;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_START,
         {"start", "serverAuth", "userAuth2", "stop"}},
        {[] {
             Script s;
             s.forwardFailures = 256;
             return s;
         }(),
         ts::PTPIP_ERR_SSH_FORWARD,
         {"start", "serverAuth", "userAuth2", "stop"}},
        {Script{}, ts::PTPIP_ERR_CONNECT, {"start", "serverAuth", "userAuth2", "stop"}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(openWith(c.script, 0), c.result);
        EXPECT_EQ(c.script.calls, c.calls);
        // The tunnel gets copies of the settings and the camera's address and ports.
        EXPECT_EQ(c.script.settings.host, "192.0.2.1");
        EXPECT_EQ(c.script.settings.user, "admin");
        EXPECT_EQ(c.script.settings.password, "pw");
        EXPECT_EQ(c.script.settings.fingerprint, "FP");
        EXPECT_EQ(c.script.settings.ports[2], 1);
        EXPECT_NE(c.script.settings.cancel, nullptr);
    }
}

// The search moves on from where it stands: b, b mod 256, then +1, +2, +3 ... each modulo 256.
TEST(SshPath, PortBaseSearchIsCumulative) {
    Script s;
    s.forwardFailures = 256;
    EXPECT_EQ(openWith(s, 1000), ts::PTPIP_ERR_SSH_FORWARD);
    ASSERT_EQ(s.bases.size(), 256u);
    uint32_t want = 1000;
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(s.bases[i], want) << i;
        want = (want + i) % 256;
    }
    EXPECT_EQ(s.bases[1], 1000 % 256);
    EXPECT_EQ(s.bases[2], 1000 % 256 + 1);
    EXPECT_EQ(s.bases[3], 1000 % 256 + 3);
    Script t;
    t.forwardFailures = 2;
    openWith(t, 5);
    EXPECT_EQ(t.bases, (std::vector<uint16_t>{5, 5, 6}));
}
