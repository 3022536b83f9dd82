// Our PTP/IP bytes judged by a dissector we did not write: a real loopback capture (tcpdump) of a
// session against the emulated camera, decoded by tshark. No packet may be malformed or carry an
// expert error, and the decoded packet types must be the ones the session sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "platform/platform.h"
#include "ptpip/ptpip_connection.h"

extern char** environ;

namespace {

bool haveProgram(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string runCapture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Output lines, without tshark's note about running as root.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.rfind("Running as user", 0) != 0) out.push_back(l);
    return out;
}

// tcpdump on the loopback interface for one port, started and stopped by this test.
class Capture {
  public:
    Capture(const std::string& file, uint16_t port) : file_(file) {
        int errPipe[2];
        if (::pipe(errPipe) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
        posix_spawn_file_actions_addclose(&fa, errPipe[0]);
        const std::string filter = "tcp port " + std::to_string(port);
        std::vector<std::string> args = {"tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-w", file, filter};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "tcpdump", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(errPipe[1]);
        // tcpdump says "listening on lo" once its capture is open.
        std::string err;
        char buf[512];
        while (pid_ && err.find("listening on") == std::string::npos) {
            if (plat::waitReadable(errPipe[0], 10000) != 1) break;
            const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
        ready_ = err.find("listening on") != std::string::npos;
        errFd_ = errPipe[0];
    }
    ~Capture() { stop(); }
    bool ready() const { return ready_; }
    void stop() {
        if (pid_) {
            ::kill(pid_, SIGINT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (errFd_ >= 0) ::close(errFd_);
        errFd_ = -1;
    }

  private:
    std::string file_;
    pid_t pid_ = 0;
    int errFd_ = -1;
    bool ready_ = false;
};

}  // namespace

TEST(TsharkPtpip, CapturedSessionDecodesCleanly) {
    if (!haveProgram("tshark") || !haveProgram("tcpdump"))
        GTEST_SKIP() << "tshark or tcpdump is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";

    emu::CameraConfig cfg;
    emu::Camera camera(cfg);
    ASSERT_TRUE(camera.start());
    const uint16_t port = camera.ptpipPort();
    std::vector<uint8_t> image(200000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31);
    emu::ObjectEntry entry;
    entry.content = emu::DataSource::bytes(image);
    camera.setObject(0xFFFFC001, entry);

    char dir[] = "/tmp/ts_tshark_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/session.pcap";
    Capture capture(file, port);
    if (!capture.ready()) {
        ::rmdir(dir);
        GTEST_SKIP() << "tcpdump could not capture on the loopback interface here";
    }

    {
        ts::ptpipconnection tp;
        const uint16_t ports[4] = {22, 64321, port, 8080};
        ASSERT_EQ(tp.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0), ts::PTPIP_OK);
        ASSERT_EQ(tp.openSession(0), ts::PTPIP_OK);
        const uint32_t handle = 0xFFFFC001;
        uint8_t* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(tp.sendCmdReq(0x1009, &handle, 1, &data, &size, ts::PTPIP_TIMEOUT_DEFAULT_MS),
                  ts::PTPIP_OK);
        EXPECT_EQ(size, image.size());
        ts::ptpipconnection::releaseData(data);
        const uint32_t prop[1] = {0x5007};
        const uint8_t value[2] = {0x34, 0x12};
        EXPECT_EQ(tp.sendCmdData(0x9205, prop, 1, value, sizeof value), ts::PTPIP_OK);
        EXPECT_EQ(tp.sendCmdData(0x9207, prop, 1, nullptr, 0), ts::PTPIP_OK);  // empty data-out phase
        ASSERT_TRUE(camera.sendEvent(0xC203, {0x5007}));
        ASSERT_TRUE(camera.sendProbeRequest());
        ASSERT_TRUE(camera.waitReceived([](const std::vector<emu::Packet>& all) {
            for (const auto& p : all)
                if (p.type == emu::kProbeResponse) return true;
            return false;
        }));
        EXPECT_EQ(tp.disconnect(), ts::PTPIP_OK);
    }
    camera.stop();

    // Both connections closed: wait until the capture holds their FINs before stopping tcpdump.
    const std::string decode = "tshark -n -r " + file + " -d tcp.port==" + std::to_string(port) + ",ptpip";
    for (int i = 0; i < 100; ++i) {
        if (lines(runCapture(decode + " -Y 'tcp.flags.fin==1' 2>/dev/null")).size() >= 4) break;
        plat::sleepMs(100);
    }
    capture.stop();

    const auto all = lines(runCapture(decode + " 2>&1"));
    ASSERT_FALSE(all.empty());
    const auto bad = lines(runCapture(decode + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>&1"));
    EXPECT_TRUE(bad.empty()) << "first bad packet: " << (bad.empty() ? "" : bad[0]);
    for (const auto& l : all) EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;

    // This dissector decodes the first PDU of each TCP segment. Every packet we send goes out in a
    // segment of its own, so our side is checked packet by packet: type counts, and a length field
    // that covers exactly the segment.
    const std::string portText = std::to_string(port);
    std::map<long, int> sent;
    for (const auto& l : lines(runCapture(decode + " -Y 'tcp.dstport==" + portText +
                                          " && ptpip' -T fields -E separator=, -e frame.number -e tcp.len -e "
                                          "ptpip.pktType -e ptpip.len 2>/dev/null"))) {
        long frame = 0, tcpLen = 0, type = 0, len = 0;
        char c1, c2, c3;
        std::istringstream in(l);
        in >> frame >> c1 >> tcpLen >> c2 >> std::hex >> type >> c3 >> std::dec >> len;
        ++sent[type];
        EXPECT_EQ(len, tcpLen) << "frame " << frame;
    }
    EXPECT_EQ(sent[1], 1);  // InitCommandRequest
    EXPECT_EQ(sent[3], 1);  // InitEventRequest
    EXPECT_EQ(sent[6],
              11);  // OpenSession, 3 start-up steps, 0x1001, 0x9216, 0x9202, 3 operations, CloseSession
    EXPECT_EQ(sent[9], 2);   // StartData of both data-out phases
    EXPECT_EQ(sent[10], 2);  // one Data packet each
    EXPECT_EQ(sent[12], 2);  // and EndData
    EXPECT_EQ(sent[14], 1);  // the answer to the camera's probe
    EXPECT_EQ(sent.size(), 7u);

    // The camera's answers that lead their segments.
    std::map<long, int> got;
    for (const auto& l : lines(runCapture(decode + " -Y 'tcp.srcport==" + portText +
                                          " && ptpip' -T fields -e ptpip.pktType 2>/dev/null")))
        ++got[std::strtol(l.c_str(), nullptr, 16)];
    EXPECT_EQ(got[2], 1);
    EXPECT_EQ(got[4], 1);
    EXPECT_GE(got[7], 8);
    EXPECT_EQ(got[8], 1);
    EXPECT_EQ(got[13], 1);

    // The opening carries session id 1 in transaction 2.
    const auto open = lines(runCapture(decode + " -Y 'ptpip.opcode==0x1002' -T fields -E separator=, -e " +
                                       "ptpip.transactionID -e ptpip.opcode.param.sessionid 2>/dev/null"));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], "0x00000002,0x00000001");

    if (!HasFailure()) {
        std::remove(file.c_str());
        ::rmdir(dir);
    } else {
        std::printf("capture kept in %s\n", file.c_str());
    }
}
