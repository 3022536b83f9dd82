// tsptp over SSH: the fingerprint command, then info, get and events through the tunnel to an emulated
// camera whose description offers SSH.
#include <signal.h>

#include "emulator/framing.h"
#include "emulator/ssh_server.h"
#include "emulator/storage.h"
#include "integration/cli_fixture.h"

namespace cli {
namespace {

class TsptpSsh : public CliTest {
  protected:
    void startSshCamera(const char* sshSupport = "Enable") {
        camera_ = std::make_unique<emu::Camera>();
        camera_->addServer(emu::makeSshSideServer({}));
        ASSERT_TRUE(camera_->start());
        ssh_ = emu::sshServerOf(*camera_);
        docs_.sshSupport = std::string(sshSupport);
        http_.setDescription(docs_);
        ASSERT_TRUE(http_.start("127.0.0.1", 0));
    }
    std::vector<std::string> sshArgs(const std::string& verb, const std::string& fingerprint) const {
        std::vector<std::string> args = connectArgs(verb);
        args.insert(args.end(), {"--ssh-user", "admin", "--fingerprint", fingerprint, "--ssh-port",
                                 std::to_string(ssh_->port()), "--port-base", "500"});
        return args;
    }
    const std::vector<std::string> env_ = {"TSPTP_SSH_PASSWORD=camera-pass"};
    emu::SshServer* ssh_ = nullptr;
};

}  // namespace

TEST_F(TsptpSsh, FingerprintThenInfoGetAndEvents) {
    startSshCamera();
    Outcome fp = runTsptp({"fingerprint", "127.0.0.1:" + std::to_string(ssh_->port())});
    ASSERT_EQ(fp.status, 0) << fp.err;
    EXPECT_EQ(fp.out, ssh_->fingerprint() + "\n");

    Outcome info = runTsptp(sshArgs("info", ssh_->fingerprint()), 30000, env_);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(ssh_->logins(), 1u);
    auto reqs = ssh_->channelRequests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].port, camera_->ptpipPort());
    EXPECT_FALSE(contains(info.out + info.err, "camera-pass"));

    constexpr uint64_t kSize = 8u << 20;
    emu::ObjectEntry object;
    object.content = emu::DataSource::pattern(kSize, 5);
    camera_->setObject(emu::kHandleCapturedImage, object);
    const std::string file = tempDir() + "/ssh.jpg";
    std::vector<std::string> get = sshArgs("get", ssh_->fingerprint());
    get.insert(get.end(), {"--out", file});
    Outcome got = runTsptp(get, 30000, env_);
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readFile(file, &bytes));
    ASSERT_EQ(bytes.size(), kSize);
    size_t bad = 0;
    for (uint64_t i = 0; i < kSize; ++i) bad += bytes[i] != emu::patternByte(5, i);
    EXPECT_EQ(bad, 0u);

    Child child(kTsptp, sshArgs("events", ssh_->fingerprint()), env_);
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "until Ctrl-C"); }, 20000))
        << child.err();
    ASSERT_TRUE(camera_->sendEvent(0xC203, {1, 2, 3}));
    ASSERT_TRUE(child.readUntil(
        [](const std::string& out, const std::string&) { return contains(out, "0xC203"); }, 10000))
        << child.out();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(20000), 0) << child.err();
}

// A description that leaves SSH out does not turn an SSH request into a plain connection.
TEST_F(TsptpSsh, SshAskedForIsUsedWhenTheDescriptionLeavesItOut) {
    startSshCamera("Disable");
    Outcome info = runTsptp(sshArgs("info", ssh_->fingerprint()), 30000, env_);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.err, "does not offer SSH; trying SSH as asked")) << info.err;
    EXPECT_EQ(ssh_->logins(), 1u);
    auto reqs = ssh_->channelRequests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].port, camera_->ptpipPort());
}

TEST_F(TsptpSsh, WrongFingerprintOrPasswordIsRefused) {
    startSshCamera();
    std::string other = ssh_->fingerprint();
    other[1] = other[1] == 'x' ? 'y' : 'x';
    Outcome hostKey = runTsptp(sshArgs("info", other), 30000, env_);
    EXPECT_NE(hostKey.status, 0);
    EXPECT_TRUE(contains(hostKey.err, "host key does not match")) << hostKey.err;
    Outcome auth = runTsptp(sshArgs("info", ssh_->fingerprint()), 30000, {"TSPTP_SSH_PASSWORD=nope"});
    EXPECT_NE(auth.status, 0);
    EXPECT_TRUE(contains(auth.err, "refused the SSH user name or password")) << auth.err;
    Outcome none = runTsptp({"fingerprint", "127.0.0.1:" + std::to_string(closedPort())});
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(contains(none.err, "ErrFingerprint")) << none.err;
}

}  // namespace cli
