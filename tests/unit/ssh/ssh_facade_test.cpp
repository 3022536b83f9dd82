// The facade: Base64, the fingerprint check, the forwards' local ports and getFingerprint.
#include "ssh_fixture.h"

#include <cstring>

#include "ssh/ssh_client_core.h"
#include "ssh/ssh_facade.h"
#include "ssh/tunnel.h"

using namespace sshtest;
namespace ssh = ts::ssh;

// Each row is encoded with the buffer's capacity in len, which returns as the text length. Ten
// input bytes make 16 characters and pass; nine make 12 and give -1.
TEST(Base64, EncodesAsTheStandardSays) {
    struct Case {
        std::string in;
        int32_t result;
        std::string out;
    } cases[] = {
        {"foobarfoobar", 0, "Zm9vYmFyZm9vYmFy"},
        {"foobarfoobarf", 0, "Zm9vYmFyZm9vYmFyZg=="},
        {"foobarfoobarfo", 0, "Zm9vYmFyZm9vYmFyZm8="},
        {std::string("\xff\xfe\xfd\x00\x01\x02\x03\x04\x05\x06\x07\x08", 12), 0, "//79AAECAwQFBgcI"},
        {"foobarfoob", 0, "Zm9vYmFyZm9vYg=="},
        {"foobarfoo", -1, ""},  // 16 characters is the shortest text handed out
    };
    for (const Case& c : cases) {
        char out[128];
        // The filler shows where writing stopped: out[len] must still be '#' after the call.
        std::memset(out, '#', sizeof out);
        uint32_t len = sizeof out;
        EXPECT_EQ(ssh::base64Encode(reinterpret_cast<const uint8_t*>(c.in.data()),
                                    static_cast<uint32_t>(c.in.size()), out, &len),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(out, len), c.out);
            EXPECT_EQ(out[len], '#');  // no terminator
        }
    }
    // A digest of 32 bytes is ten groups of three plus two bytes over, so 11 groups of four
    // characters: 44 in all, the last one padding.
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 37);
    char out[64];
    uint32_t len = 64;
    ASSERT_EQ(ssh::base64Encode(digest, 32, out, &len), 0);
    EXPECT_EQ(len, 44u);
    EXPECT_EQ(out[43], '=');
    // The 44 characters would fit in 63, yet this capacity is refused while 64 is accepted. len is
    // set again before each call because the call uses it for its result too.
    len = 63;
    EXPECT_EQ(ssh::base64Encode(digest, 32, out, &len), -2);
    len = 64;
    EXPECT_EQ(ssh::base64Encode(nullptr, 32, out, &len), -2);
    EXPECT_EQ(ssh::base64Encode(digest, 0, out, &len), -2);
}

TEST_F(SshTest, ServerAuthComparesTheWholeText) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    std::string fp = server.fingerprint();
    std::string otherCase = fp;
    // Flips the case of the first letter only, so a comparison that ignores case would wrongly
    // accept this text.
    for (char& ch : otherCase)
        if (std::isalpha(static_cast<unsigned char>(ch))) {
            ch = std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch);
            break;
        }
    struct Case {
        std::string fingerprint;
        // An empty expected fingerprint has its own result, -10, apart from the mismatch, -13. The
        // 43-character prefix drops just the final padding character and must still fail.
        int32_t result;
    } cases[] = {{fp, 0}, {"", -10}, {otherCase, -13}, {fp.substr(0, 43), -13}};
    for (const Case& c : cases) {
        // Only the first port is used here, as the SSH port; 1, 2 and 3 fill the forward slots,
        // and no forwarding is started.
        uint16_t ports[4] = {server.port(), 1, 2, 3};
        ssh::SshContext ctx(&log, "127.0.0.1", "admin", "camera-pass", c.fingerprint, ports, 4);
        EXPECT_EQ(ssh::serverAuthSsh(ctx), -1);  // no client yet
        ASSERT_EQ(ssh::startSsh(ctx), 0);
        EXPECT_EQ(ssh::startSsh(ctx), -1);
        EXPECT_EQ(ssh::serverAuthSsh(ctx), c.result) << c.fingerprint;
        ssh::stopSsh(ctx);
        // The second stop finds no client and must do nothing.
        ssh::stopSsh(ctx);
        EXPECT_EQ(ctx.client, nullptr);
    }
}

TEST_F(SshTest, PortForwardingUsesTheBaseAndWipesThePassword) {
    EchoService echo;
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    // Slot 0 is the SSH server itself; the three forwards all end at the echo service, so
    // whichever is dialled can answer.
    uint16_t ports[4] = {server.port(), echo.port(), echo.port(), echo.port()};
    ssh::SshContext ctx(&log, "127.0.0.1", "admin", "camera-pass", server.fingerprint(), ports, 4);
    uint16_t out[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    EXPECT_EQ(ssh::startPortForwarding(ctx, 5, out, &count), -1);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(ssh::startSsh(ctx), 0);
    ASSERT_EQ(ssh::userAuthSsh(ctx, ssh::kUserAuthKeyboardInteractive), 0);
    EXPECT_TRUE(ctx.password.empty());
    // Clear of the 0-255 bases the adaptor tests fill, and free at this moment.
    uint16_t base = 300;
    // Tries a bind on loopback, where dial later connects. One base must suit all three ports: 300
    // needs 54621, 51301 and 58381, and if one is taken the base moves up by one.
    auto freeNow = [](uint16_t port) {
        plat::SocketHandle s(plat::tcpSocket());
        return plat::bindTo(s.get(), kLoopback, port);
    };
    while (!(freeNow(54321 + base) && freeNow(51001 + base) && freeNow(58081 + base))) ++base;
    ASSERT_EQ(ssh::startPortForwarding(ctx, base, out, &count), 0);
    EXPECT_EQ(count, 4u);
    // The SSH port gets no forward, so its slot stays 0 although count still covers all four.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 54321 + base);
    EXPECT_EQ(out[2], 51001 + base);
    EXPECT_EQ(out[3], 58081 + base);
    plat::Socket s = dial(out[3]);
    ASSERT_EQ(plat::sendAll(s, "ping", 4).n, 4);
    char back[4];
    ASSERT_TRUE(recvExactly(s, back, 4));
    plat::closeSocket(s);
    // The forward is found by its local port: out[1] has one, local port 1 has none.
    EXPECT_EQ(ssh::changePortForwarding(ctx, out[1], 1), 0);
    EXPECT_EQ(ssh::changePortForwarding(ctx, 1, 1), -1);
    ssh::stopSsh(ctx);
    // The same local port that was accepted above is refused once the client is gone, and nothing
    // listens on it any more.
    EXPECT_EQ(ssh::changePortForwarding(ctx, out[1], 1), -1);
    EXPECT_EQ(dial(out[1]), plat::kInvalidSocket);
}

TEST_F(SshTest, GetFingerprintOfReachableAndUnreachableServers) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    ssh::SshContext ctx(&log, server.port());
    EXPECT_EQ(ctx.user, "admin");
    // A non-zero start value proves that the failing call below sets the length to 0 rather than
    // leaving it alone.
    uint32_t len = 99;
    EXPECT_EQ(ssh::getFingerprint(ctx, "127.0.0.1", &len), server.fingerprint());
    EXPECT_EQ(len, 44u);
    // The host key is read before any log-in, so the server must have counted none.
    EXPECT_EQ(server.logins(), 0u);
    server.stop();
    len = 99;
    EXPECT_EQ(ssh::getFingerprint(ctx, "127.0.0.1", &len), "");
    EXPECT_EQ(len, 0u);
}

// A password leaves no bytes behind: a wipe covers the whole buffer (a shorter value keeps the old
// bytes past its size), and the tunnel copies the password out of its settings instead of moving it
// (a moved short text stays in the source's own buffer).
TEST(PasswordCopies, WipedOverTheWholeBufferAndNeverMoved) {
    // Checks up to capacity, not size: a string emptied by the wipe has size 0, and a loop over
    // that would pass without looking at a byte.
    auto clean = [](const std::string& s) {
        for (std::size_t i = 0; i < s.capacity(); ++i)
            if (s.data()[i] != 0) return false;
        return true;
    };
    std::string text = "a camera password long enough for the heap";
    // The shorter value overwrites six bytes, its terminator included, and leaves the rest of the
    // 42 old characters in the buffer.
    text.assign("short");
    ssh::wipeText(text);
    EXPECT_TRUE(clean(text));

    ssh::SshTunnelSettings settings;
    settings.host = "127.0.0.1";
    settings.user = "admin";
    // Nine characters fit the buffer that common standard libraries keep inside the string object,
    // which is the case where a move leaves the bytes behind.
    settings.password = "pw-123456";
    auto tunnel = ssh::makeSshTunnel(std::move(settings));
    ASSERT_NE(tunnel, nullptr);
    EXPECT_TRUE(clean(settings.password));  // NOLINT(bugprone-use-after-move): the buffer is the point
}
