// SshClient against the emulated camera's SSH server: binding, connect, host key, log-in, and the
// bounds that keep a silent server or an unreachable port from holding the caller.
#include "ssh_fixture.h"

#include <cstring>

#include "ssh/ssh_facade.h"

using namespace sshtest;
using ts::ssh::SshClient;

// Which files bind: only ours carries the extra read entry point.
TEST_F(SshTest, BindsOnlyAFileWithAllEntryPoints) {
    struct Case {
        const char* path;
        bool bound;
    } cases[] = {
        {TS_SSHLIB_FILE, true},
        {"/nonexistent/TsAdapter/libssh2.so", false},
        {TS_SYSTEM_LIBSSH2, false},  // the public libssh2 lacks libssh2_channel_read_ex_for_cbm
    };
    for (const Case& c : cases) {
        ts::ssh::setSshLibraryPath(c.path);
        SshClient client(&log);
        EXPECT_EQ(client.libraryBound(), c.bound) << c.path;
        if (!c.bound) {
            EXPECT_EQ(client.Connect("127.0.0.1", 22), -1);
            uint32_t len = 7;
            EXPECT_EQ(client.GetFingerprint(&len), nullptr);
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(client.Authenticate("admin", "x", 2), -1);
            client.Disconnect();
        }
    }
}

// Without a test override the file is looked up by full path beside the code that loads it, and nowhere
// else.
TEST_F(SshTest, DefaultPathIsAbsoluteInTsAdapter) {
    ts::ssh::setSshLibraryPath("");
    std::vector<std::string> paths = ts::ssh::sshLibraryPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], plat::moduleDir() + "/TsAdapter/libssh2.so");
    EXPECT_EQ(paths[0][0], '/');
}

TEST_F(SshTest, ConnectReadsTheHostKeyWithTheSessionAlgorithms) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    LogCapture logs;
    SshClient client(&log);
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    EXPECT_EQ(client.Connect("127.0.0.1", server.port()), -1);  // already connected
    uint32_t len = 0;
    const uint8_t* hash = client.GetFingerprint(&len);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(len, 32u);
    char text[128] = {};
    uint32_t tlen = sizeof text;
    ASSERT_EQ(ts::ssh::base64Encode(hash, len, text, &tlen), 0);
    EXPECT_EQ(std::string(text, tlen), server.fingerprint());
    EXPECT_TRUE(logs.has("<CheckCurrentAlgorithms>: KEX: ecdh-sha2-nistp256"));
    EXPECT_TRUE(logs.has("<CheckCurrentAlgorithms>: CRYPT_CS: aes128-ctr"));
    EXPECT_TRUE(logs.has("<CheckCurrentAlgorithms>: MAC_SC: hmac-sha2-256"));
    EXPECT_FALSE(logs.has("[Target("));
    client.Disconnect();
    EXPECT_FALSE(client.connected());
    client.Disconnect();                                       // twice: nothing left to close
    EXPECT_EQ(client.Connect("127.0.0.1", server.port()), 0);  // the same object connects again
}

TEST_F(SshTest, ConnectFailuresLeaveNothingOpen) {
    int before = openFds();
    SshClient client(&log);
    LogCapture logs;
    EXPECT_EQ(client.Connect("no-such-host.invalid", 22), -1);
    EXPECT_TRUE(logs.has("<Connect>: FAILED[serverHost not resolved.] [no-such-host.invalid]"));
    EXPECT_EQ(client.Connect("255.255.255.255", 22), -1);
    // A port nobody listens on.
    plat::Socket probe = plat::tcpSocket();
    plat::bindTo(probe, kLoopback, 0);
    uint16_t closedPort = plat::localPort(probe);
    plat::closeSocket(probe);
    EXPECT_EQ(client.Connect("127.0.0.1", closedPort), -1);
    EXPECT_TRUE(logs.has("<Connect>: FAILED[connect.] result[-1]"));
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(openFds(), before);
}

// Log-in: one prompt answered with the password; the variants the camera may ask for fail cleanly.
TEST_F(SshTest, KeyboardInteractiveLogin) {
    struct Case {
        emu::SshServerConfig::Login login;
        const char* password;
        uint32_t type;
        bool ok;
    } cases[] = {
        {emu::SshServerConfig::Login::OnePrompt, "camera-pass", ts::ssh::kUserAuthKeyboardInteractive, true},
        {emu::SshServerConfig::Login::OnePrompt, "wrong-pass", ts::ssh::kUserAuthKeyboardInteractive, false},
        {emu::SshServerConfig::Login::TwoPrompts, "camera-pass", ts::ssh::kUserAuthKeyboardInteractive,
         false},
        {emu::SshServerConfig::Login::PasswordOnly, "camera-pass", ts::ssh::kUserAuthKeyboardInteractive,
         false},
        {emu::SshServerConfig::Login::PasswordOnly, "camera-pass", ts::ssh::kUserAuthPassword, true},
        {emu::SshServerConfig::Login::OnePrompt, "camera-pass", ts::ssh::kUserAuthPassword, false},
    };
    for (const Case& c : cases) {
        emu::SshServerConfig cfg = config();
        cfg.login = c.login;
        emu::SshServer server(cfg);
        ASSERT_TRUE(server.start());
        LogCapture logs;
        SshClient client(&log);
        ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
        int32_t r = client.Authenticate("admin", c.password, c.type);
        EXPECT_EQ(r == 0, c.ok) << int(c.login) << " " << c.password << " " << c.type << " r=" << r;
        EXPECT_EQ(server.logins(), c.ok ? 1u : 0u);
        // Neither the password nor its length shows in any line.
        EXPECT_TRUE(logs.has("pass[***]"));
        EXPECT_EQ(logs.all().find(c.password), std::string::npos);
        if (c.ok) {
            EXPECT_EQ(client.Authenticate("admin", c.password, c.type), -1);
            EXPECT_TRUE(logs.has("<Authenticate>: FAILED[already authenticated.]"));
        }
    }
}

TEST_F(SshTest, NoneAuthenticatesWithoutAnExchange) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SshClient client(&log);
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    EXPECT_EQ(client.Authenticate("admin", "", ts::ssh::kUserAuthNone), 0);
    EXPECT_EQ(server.logins(), 0u);
    EXPECT_EQ(client.Authenticate("admin", "", ts::ssh::kUserAuthNone), -1);
}

// A server that accepts TCP and never speaks: the handshake ends at the deadline, or at once on cancel.
TEST_F(SshTest, SilentServerIsBoundedAndCancellable) {
    emu::SshServerConfig cfg = config();
    cfg.silent = true;
    emu::SshServer server(cfg);
    ASSERT_TRUE(server.start());
    ts::ssh::sshTiming().sessionDeadlineMs = 800;
    LogCapture logs;
    {
        SshClient client(&log);
        uint64_t t0 = plat::monotonicMs();
        EXPECT_NE(client.Connect("127.0.0.1", server.port()), 0);
        uint64_t took = plat::monotonicMs() - t0;
        EXPECT_GE(took, 700u);
        EXPECT_LT(took, 3000u);
        EXPECT_TRUE(logs.has("<Connect>: FAILED[time-out.]"));
    }
    ts::ssh::resetSshTiming();
    std::atomic<bool> cancel{false};
    SshClient client(&log);
    client.setCancelFlag(&cancel);
    std::thread raiser([&] {
        plat::sleepMs(300);
        cancel = true;
    });
    uint64_t t0 = plat::monotonicMs();
    EXPECT_NE(client.Connect("127.0.0.1", server.port()), 0);
    EXPECT_LT(plat::monotonicMs() - t0, 2000u);
    raiser.join();
    EXPECT_TRUE(logs.has("<Connect>: FAILED[cancelled.]"));
}

// The TCP connect has its own 5 s bound: a listener whose queue is full drops every further SYN.
TEST_F(SshTest, TcpConnectGivesUpAfterFiveSeconds) {
    plat::Socket full = plat::tcpSocket();
    plat::bindTo(full, kLoopback, 0);
    plat::listenOn(full, 0);
    uint16_t port = plat::localPort(full);
    std::vector<plat::Socket> fillers;
    for (int i = 0; i < 4; ++i) {
        plat::Socket f = plat::tcpSocket();
        plat::setNonBlocking(f, true);
        plat::connectTo(f, kLoopback, port);
        fillers.push_back(f);
    }
    plat::sleepMs(100);
    SshClient client(&log);
    uint64_t t0 = plat::monotonicMs();
    EXPECT_EQ(client.Connect("127.0.0.1", port), -1);
    uint64_t took = plat::monotonicMs() - t0;
    for (plat::Socket f : fillers) plat::closeSocket(f);
    plat::closeSocket(full);
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 6500u);
}

// Connects beside last releases, on two threads: the library's set-up and clean-up never run at the
// same time, so its count of users is never lost.
TEST_F(SshTest, LibraryInitAndExitNeverOverlap) {
    ts::ssh::setSshLibraryPath(TS_COUNTING_SSHLIB);
    void* module = plat::loadLibrary(TS_COUNTING_SSHLIB);
    ASSERT_NE(module, nullptr);
    auto overlaps = reinterpret_cast<int (*)()>(plat::findSymbol(module, "counting_overlaps"));
    auto users = reinterpret_cast<int (*)()>(plat::findSymbol(module, "counting_users"));
    ASSERT_TRUE(overlaps && users);
    plat::Socket probe = plat::tcpSocket();
    plat::bindTo(probe, kLoopback, 0);
    const uint16_t closedPort = plat::localPort(probe);
    plat::closeSocket(probe);
    std::atomic<int> failed{0};
    auto run = [&] {
        for (int i = 0; i < 40; ++i) {
            SshClient client(nullptr);
            if (!client.libraryBound() || client.Connect("127.0.0.1", closedPort) != -1) ++failed;
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(overlaps(), 0);
    EXPECT_EQ(users(), 0);
    plat::freeLibrary(module);
}

namespace {

std::atomic<int> gFrees{0};
std::atomic<int> gSecrets{0};
std::atomic<int> gCleanSecrets{0};
std::atomic<std::size_t> gSecretSize{0};

void watchFree(const void* block, std::size_t size, bool secret) {
    ++gFrees;
    if (!secret) return;
    ++gSecrets;
    gSecretSize = size;
    const auto* p = static_cast<const unsigned char*>(block);
    bool clean = true;
    for (std::size_t i = 0; i < size; ++i) clean = clean && p[i] == 0;
    if (clean) ++gCleanSecrets;
}

}  // namespace

// The session's memory is ours: the library takes and gives back its blocks through our functions, so
// a library file built with another C runtime never frees on the wrong heap, and the keyboard-
// interactive answer is wiped before it goes back.
TEST_F(SshTest, SessionMemoryIsOursAndTheAnswerIsWipedBeforeItsRelease) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    ts::ssh::setSessionFreeWatch(watchFree);
    {
        SshClient client(&log);
        ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
        EXPECT_EQ(client.Authenticate("admin", "camera-pass", ts::ssh::kUserAuthKeyboardInteractive), 0);
        client.Disconnect();
    }
    ts::ssh::setSessionFreeWatch(nullptr);
    EXPECT_GT(gFrees.load(), 10);
    EXPECT_EQ(gSecrets.load(), 1);
    EXPECT_EQ(gCleanSecrets.load(), 1);
    EXPECT_EQ(gSecretSize.load(), std::strlen("camera-pass") + 1);
}
