// Node's HTTP server, which we did not write, serves a live-view stream of 1920x1080 frames of 300000
// bytes: it makes one chunk of each write, and the writes fall apart from the frames. Through the
// loaded adaptor's slots, directly and through the SSH tunnel, every frame comes whole.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"
#include "integration/connect_fixture.h"
#include "platform/platform.h"

// Serves eight prepared live-view frames from a Node child process and checks that the adaptor
// hands each one back unbroken. The frames go end to end into one body file, which the script
// sends in pieces that ignore frame borders. The child reports its port on standard output and
// lives until its standard input closes, so it has to be up before the record and the URL can name
// that port. An emulated camera answers the PTP/IP side, and the test runs once directly and once
// through an SSH server.
extern char** environ;

using namespace conntest;

namespace {

// The body is 8 * 300000 = 2400000 bytes. One round of the five write sizes is 469641 bytes, so
// the sizes repeat five times and a last write takes the remaining 51795.
constexpr uint32_t kFrames = 8;
constexpr size_t kFrameBytes = 300000;

// The body once, cut into writes of the sizes given in turn; the response never ends.
const char kServer[] = R"(
const http = require('http');
const fs = require('fs');
const body = fs.readFileSync(process.argv[2]);
const sizes = process.argv[3].split(',').map(Number);
const server = http.createServer((req, res) => {
  if (!req.url.startsWith('/liveview')) { res.statusCode = 404; res.end(); return; }
  res.writeHead(200, {'Content-Type': 'application/octet-stream'});
  let at = 0, i = 0;
  const more = () => {
    while (at < body.length) {
      const n = Math.min(sizes[i++ % sizes.length], body.length - at);
      const room = res.write(body.subarray(at, at + n));
      at += n;
      if (!room) { res.once('drain', more); return; }
    }
  };
  more();
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

// The pattern must end in six X characters, which mkstemp replaces inside path itself, so path
// then holds the real name. A failed or short write gives an empty string.
std::string writeTemp(const char* pattern, const void* data, size_t size) {
    std::string path = pattern;
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return "";
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok ? path : "";
}

// node with the script, the body file and the write sizes; it prints its port, and ends when its
// standard input closes.
class NodeServer {
  public:
    // Returns once the child has printed a full line, closed its output or stayed silent too long.
    // Any failure leaves the port at 0, which the caller must check.
    NodeServer(const std::string& script, const std::string& body, const std::string& sizes) {
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // If the child kept this write end of its own standard input, it would never see the end
        // of input when the parent closes its copy.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {"/usr/bin/node", script, body, sizes};
        std::vector<char*> argv;
        // argv only points into the strings of args, so args must stay alive and unchanged until
        // the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // Held open as long as the object lives, because closing it is what tells the script to
        // exit.
        stdin_ = in[1];
        std::string line;
        char buf[64];
        // The port line may arrive in pieces, so reading goes on until the newline; the time limit
        // applies to each wait, not to the whole loop.
        while (pid_ && line.find('\n') == std::string::npos && plat::waitReadable(out[0], 10000) == 1) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    }
    // Closes the child's input, then polls up to 500 times with 10 ms sleeps, about five seconds,
    // before killing it. Once the loop has reaped the child, the next waitpid returns -1 rather
    // than 0, so no signal goes to a stale pid.
    ~NodeServer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ <= 0) return;
        int st = 0;
        for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) plat::sleepMs(10);
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    uint16_t port_ = 0;
};

class NodeLiveView : public HostSide, public ::testing::WithParamInterface<bool> {
  protected:
    bool tunnel() const { return GetParam(); }
};

TEST_P(NodeLiveView, FullHdFramesComeWholeFromAServerThatChunksByItsWrites) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    std::vector<uint8_t> body;
    std::vector<std::vector<uint8_t>> frames;
    const std::vector<uint8_t> pictures[2] = {emu::testPatternJpeg(1920, 1080, 0),
                                              emu::testPatternJpeg(1920, 1080, 1)};
    for (uint32_t i = 0; i < kFrames; ++i) {
        const auto& picture = pictures[i % 2];
        // Keeps the unsigned padding size on the next line from wrapping below zero.
        ASSERT_LT(picture.size() + 16, kFrameBytes);
        frames.push_back(emu::buildLiveViewFrame(picture, i, kFrameBytes - 16 - picture.size()));
        body.insert(body.end(), frames.back().begin(), frames.back().end());
    }
    const std::string script = writeTemp("/tmp/ts-node-lv-XXXXXX", kServer, sizeof kServer - 1);
    const std::string bodyFile = writeTemp("/tmp/ts-node-body-XXXXXX", body.data(), body.size());
    ASSERT_FALSE(script.empty() || bodyFile.empty());
    {
        // The first writes end at bytes 65536, 165539, 165546 and 465545, so the fourth runs
        // across the border at 300000 from frame 0 into frame 1.
        NodeServer node(script, bodyFile, "65536,100003,7,299999,4096");
        ASSERT_NE(node.port(), 0) << "node did not start";

        emu::Camera cam;
        ASSERT_TRUE(cam.start());
        // An SSH server of its own: the camera's would forward to the camera's own servers only.
        emu::SshServer ssh(emu::SshServerConfig{});
        if (tunnel()) {
            ASSERT_TRUE(ssh.start());
        }
        handMade(cam.ptpipPort());
        record.liveViewPort = node.port();
        ConnectionSettings* s = &settings;
        IDeviceConnection* conn = nullptr;
        if (tunnel()) {
            record.sshSupport = 1;
            record.sshPort = ssh.port();
            const std::string fp = ssh.fingerprint();
            conn = adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", "camera-pass",
                                   fp.c_str(), static_cast<uint32_t>(fp.size()), 0);
        } else {
            conn = adaptor.Connect(&record, &context, &s, ConnectModeRemote, nullptr, nullptr, nullptr, 0, 0);
        }
        ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
        const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/liveview";
        ASSERT_EQ(conn->StartHttpLiveView(url.c_str(), &record), ErrNone);
        ASSERT_EQ(conn->WaitHttpLiveViewReady(), ErrNone);
        // The 16 extra bytes lie past the size passed to the adaptor; they must still be 0x5A at
        // the end, or a frame was written beyond its buffer.
        std::vector<uint8_t> frame(kHttpLiveViewBufferSize + 16, 0x5A);
        for (uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrNone)
                << "frame " << i;
            ASSERT_TRUE(std::equal(frames[i].begin(), frames[i].end(), frame.begin())) << "frame " << i;
        }
        for (size_t i = kHttpLiveViewBufferSize; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x5A);
        // The script never ends its response, so this stops a stream that is still open.
        EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
        EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        cam.stop();
    }
    std::remove(script.c_str());
    std::remove(bodyFile.c_str());
}

INSTANTIATE_TEST_SUITE_P(Paths, NodeLiveView, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheTunnel" : "Direct";
                         });

}  // namespace
