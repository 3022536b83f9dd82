// tsptp over SSH: the fingerprint command, then info, get and events through the tunnel to an emulated
// camera whose description offers SSH.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "emulator/framing.h"
#include "emulator/ssh_server.h"
#include "emulator/storage.h"
#include "integration/cli_fixture.h"

namespace cli {
namespace {

// Runs the tsptp program as a child process against an emulated camera with an SSH side server,
// and checks exit status, output and what the server recorded. Each test calls startSshCamera()
// first, since sshArgs() and the tests read the port and fingerprint through ssh_, which that call
// sets. ssh_ is a plain pointer obtained from camera_, so it has to be fetched again whenever
// camera_ is replaced. The login and channel counts on the server show whether a run got as far as
// logging in and used the tunnel.
class TsptpSsh : public CliTest {
  protected:
    // The camera is started before its SSH server is looked up, and the description is set before
    // the HTTP server starts, so no client can read one with the wrong SSH setting.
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
    // The password travels in the environment rather than among the arguments sshArgs() builds.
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
    // One login but at least two channel requests: the connections to the camera share a single
    // SSH session. The first channel must lead to the camera's PTP-IP port.
    EXPECT_EQ(ssh_->logins(), 1u);
    auto reqs = ssh_->channelRequests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].port, camera_->ptpipPort());
    EXPECT_FALSE(contains(info.out + info.err, "camera-pass"));

    // 8u << 20 is 8,388,608 bytes; the content is a pattern computed from the offset, so the
    // download can be checked without keeping a second copy.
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
    // The size has to be asserted before the loop, which indexes bytes up to kSize.
    ASSERT_EQ(bytes.size(), kSize);
    size_t bad = 0;
    // Each comparison adds 0 or 1, so a damaged transfer gives one failure with the number of
    // wrong bytes instead of one failure per byte.
    for (uint64_t i = 0; i < kSize; ++i) bad += bytes[i] != emu::patternByte(5, i);
    EXPECT_EQ(bad, 0u);

    Child child(kTsptp, sshArgs("events", ssh_->fingerprint()), env_);
    // Waits for the prompt on stderr before the camera sends anything; an event sent earlier could
    // precede the client's listening.
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "until Ctrl-C"); }, 20000))
        << child.err();
    ASSERT_TRUE(camera_->sendEvent(0xC203, {1, 2, 3}));
    ASSERT_TRUE(child.readUntil(
        [](const std::string& out, const std::string&) { return contains(out, "0xC203"); }, 10000))
        << child.out();
    // Ctrl-C is the normal way to end this command, so the exit status must be 0, not that of a
    // process killed by the signal.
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
    // Swaps one character for a different one and keeps the length: 'x' becomes 'y', anything else
    // becomes 'x'.
    other[1] = other[1] == 'x' ? 'y' : 'x';
    Outcome hostKey = runTsptp(sshArgs("info", other), 30000, env_);
    EXPECT_NE(hostKey.status, 0);
    EXPECT_TRUE(contains(hostKey.err, "host key does not match")) << hostKey.err;
    // The fingerprint is right this time, so the run gets past the host key check and fails on the
    // password alone.
    Outcome auth = runTsptp(sshArgs("info", ssh_->fingerprint()), 30000, {"TSPTP_SSH_PASSWORD=nope"});
    EXPECT_NE(auth.status, 0);
    EXPECT_TRUE(contains(auth.err, "refused the SSH user name or password")) << auth.err;
    Outcome none = runTsptp({"fingerprint", "127.0.0.1:" + std::to_string(closedPort())});
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(contains(none.err, "ErrFingerprint")) << none.err;
}

// Without --fingerprint the camera's key is checked against known_cameras: the first use asks on a
// terminal (a pty of script(1) here) and is refused without one unless --accept-new, later ones check it, a
// camera with another key on the same address is refused with what changed, and --fingerprint still wins.
TEST_F(TsptpSsh, KnownCamerasRememberTheFirstKeyAndRefuseAChangedOne) {
    startSshCamera();
    const std::string config = tempDir();
    const std::string file = config + "/tsptp/known_cameras";
    // XDG_CONFIG_HOME points into the temporary folder, so the test starts with no known_cameras
    // and leaves the user's own file alone.
    const std::vector<std::string> env = {"TSPTP_SSH_PASSWORD=camera-pass", "XDG_CONFIG_HOME=" + config};
    // Kept because the second camera must listen on this same port: entries are looked up by
    // address and port.
    const uint16_t sshPort = ssh_->port();
    const std::string where = "127.0.0.1:" + std::to_string(sshPort);
    // sshArgs() is not used here since it always passes --fingerprint. setsid starts the program
    // in a new session.
    auto run = [&](std::vector<std::string> more, uint16_t ptpPort) {
        // No controlling terminal: nobody to ask.
        std::vector<std::string> args = {
            kTsptp,       "info",  cameraArg(),  "--ptp-port",           std::to_string(ptpPort),
            "--ssh-user", "admin", "--ssh-port", std::to_string(sshPort)};
        args.insert(args.end(), more.begin(), more.end());
        Child child("setsid", args, env);
        int status = child.wait(30000);
        return Outcome{status, child.out(), child.err()};
    };
    struct stat st {};
    Outcome first = run({}, camera_->ptpipPort());
    EXPECT_EQ(first.status, 4) << first.err;
    EXPECT_TRUE(contains(first.err, "is not in " + file + " yet; it shows the SSH host key fingerprint " +
                                        ssh_->fingerprint()))
        << first.err;
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "nothing is stored for a refused connection";
    // No login means the refusal came before the password was accepted by an unconfirmed host.
    EXPECT_EQ(ssh_->logins(), 0u);

    // On a terminal it asks; "n" stores nothing, "y" remembers the key.
    auto onTerminal = [&](const std::string& answer) {
        // The command sits in single quotes inside the double quotes of script -c. With -e script
        // returns the command's own exit status, and the pty merges its stdout and stderr, which
        // is why the checks below read out.
        std::string command = "'" + kTsptp + "' info " + cameraArg() + " --ptp-port " +
                              std::to_string(camera_->ptpipPort()) + " --ssh-user admin --ssh-port " +
                              std::to_string(sshPort);
        Child child("/bin/sh",
                    {"-c", "printf '" + answer + "\\n' | script -qec \"" + command + "\" /dev/null"}, env);
        int status = child.wait(30000);
        return Outcome{status, child.out(), child.err()};
    };
    Outcome no = onTerminal("n");
    EXPECT_EQ(no.status, 4) << no.out << no.err;
    EXPECT_TRUE(contains(no.out, "shows the SSH host key fingerprint")) << no.out;
    EXPECT_TRUE(contains(no.out, "was not accepted")) << no.out;
    EXPECT_NE(lstat(file.c_str(), &st), 0);
    Outcome accepted = onTerminal("y");
    ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(contains(accepted.out, ssh_->fingerprint())) << accepted.out;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so exactly 0600 is required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct stat folder {};
    ASSERT_EQ(lstat((config + "/tsptp").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // An entry is address:port, fingerprint and the description's UDN, separated by single blanks.
    EXPECT_EQ(line, where + " " + ssh_->fingerprint() + " " + *docs_.udn);

    Outcome checked = run({}, camera_->ptpipPort());
    EXPECT_EQ(checked.status, 0) << checked.err;
    // The run answered with "y" and this one make two; the refused runs added none.
    EXPECT_EQ(ssh_->logins(), 2u);

    // Another camera, another host key, on the same address and port.
    const std::string oldKey = ssh_->fingerprint();
    // The old camera is stopped first to free the port, and its key is copied before that because
    // ssh_ does not outlive the camera.
    camera_->stop();
    camera_ = std::make_unique<emu::Camera>();
    camera_->addServer(emu::makeSshSideServer({}, sshPort));
    ASSERT_TRUE(camera_->start());
    ssh_ = emu::sshServerOf(*camera_);
    ASSERT_NE(ssh_->fingerprint(), oldKey);
    Outcome changed = run({}, camera_->ptpipPort());
    EXPECT_EQ(changed.status, 4) << changed.err;
    EXPECT_TRUE(contains(changed.err, "the SSH host key of the camera at " + where + " has changed: " + file +
                                          " line 1 holds " + oldKey))
        << changed.err;
    EXPECT_TRUE(contains(changed.err, "the camera now shows " + ssh_->fingerprint())) << changed.err;
    EXPECT_TRUE(contains(changed.err, "remove line 1 of " + file)) << changed.err;
    // The new server counts from zero, so this shows that the changed key stopped the run before
    // any login.
    EXPECT_EQ(ssh_->logins(), 0u);
    Outcome pinned = run({"--fingerprint", ssh_->fingerprint()}, camera_->ptpipPort());
    EXPECT_EQ(pinned.status, 0) << pinned.err;
    std::ifstream again(file);
    // Reads the whole file, so an entry added or replaced by the --fingerprint run would show up
    // as well.
    std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, line + "\n") << "the file is never rewritten";

    // A file others may read, a damaged one and a link are refused, and left as they are.
    chmod(file.c_str(), 0644);
    Outcome open = run({}, camera_->ptpipPort());
    EXPECT_EQ(open.status, 4);
    EXPECT_TRUE(contains(open.err, "chmod 600")) << open.err;
    chmod(file.c_str(), 0600);
    { std::ofstream(file, std::ios::app) << "garbage\n"; }
    // The mode is back to 0600 and the stream closed by its block, so the damaged second line is
    // what stops this run; --accept-new does not override it.
    Outcome damaged = run({"--accept-new"}, camera_->ptpipPort());
    EXPECT_EQ(damaged.status, 4);
    EXPECT_TRUE(contains(damaged.err, "line 2 does not read")) << damaged.err;
    const std::string real = config + "/elsewhere";
    rename(file.c_str(), real.c_str());
    // The link's target still holds the garbage line, yet the message expected is the one about
    // the link.
    ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    Outcome linked = run({"--accept-new"}, camera_->ptpipPort());
    EXPECT_EQ(linked.status, 4);
    EXPECT_TRUE(contains(linked.err, "symbolic link")) << linked.err;
    // Without a file, --accept-new takes the first key without asking.
    unlink(file.c_str());
    // unlink() removed the link and not its target, so known_cameras is absent again and the
    // second camera's key counts as a first one.
    Outcome fresh = run({"--accept-new"}, camera_->ptpipPort());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    std::ifstream now(file);
    std::getline(now, line);
    EXPECT_EQ(line, where + " " + ssh_->fingerprint() + " " + *docs_.udn);
    std::system(("rm -rf '" + config + "'").c_str());
}

}  // namespace cli
