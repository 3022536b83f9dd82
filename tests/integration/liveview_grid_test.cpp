// tsptp liveview --serve on a rig of eight emulated cameras: the grid page in a real browser, a camera
// that goes away shown failed while the others go on, and a client that stops reading one camera's
// stream never slowing another's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "browser.h"
#include "cli_child.h"
#include "common/free_port.h"
#include "emulator/camera.h"
#include "emulator/description_server.h"
#include "emulator/liveview_server.h"

namespace {

using cli::Child;
using Clock = std::chrono::steady_clock;

// The ready line SetUp waits for spells out "8 cameras", so that text has to change together with
// this number.
constexpr int kCameras = 8;

int connectTo(uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Has to come before connect(): the window the peer may fill is negotiated in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole answer to one GET with "Connection: close" ("" when nothing came within 5 s).
std::string httpGet(uint16_t port, const std::string& path) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of 100 ms keeps the deadline in view, and recv() runs only once there
        // is something to read, so it does not block past it.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // With "Connection: close" the server's closing, n == 0, is the normal end of the answer.
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Status line and headers are still in front of the body. When the 5 s run out midway, the
    // part received so far is returned.
    return answer;
}

// How many times text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
    size_t n = 0;
    // The search goes on behind each match, so overlaps do not count: "aa" is found once in "aaa".
    // text must not be empty, or the search would never move on.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
}

struct CameraState {
    uint64_t frames = 0;
    bool failed = false;
};

// One entry per camera in the order of the JSON, which the tests use as the camera number. Without
// an answer the vector is empty, so callers check its size before they index it.
std::vector<CameraState> cameraStates(uint16_t port) {
    const std::string json = httpGet(port, "/cameras.json");
    std::vector<CameraState> out;
    // Matches the three fields only side by side and in this order. The last group takes null or
    // just the opening quote of a reason: "frames":12,"fps":19.8,"failed":null becomes {12,
    // false}. An entry written differently is left out and the vector is shorter.
    static const std::regex entry("\"frames\":([0-9]+),\"fps\":[0-9.]+,\"failed\":(null|\")");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoull((*it)[1]), (*it)[2] != "null"});
    return out;
}

// GoogleTest calls TearDown even when an ASSERT in SetUp ended the set-up early, so TearDown has
// to cope with members that were never filled.
class LiveViewGrid : public ::testing::Test {
  protected:
    // Eight cameras on 127.0.0.1 to 127.0.0.8, each with its live-view stream on one common port, and
    // tsptp showing them all.
    void SetUp() override {
        char name[] = "/tmp/tsptp-grid-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        // All cameras need the same port, each on its own address. If one does not start, the
        // inner loop stops short of eight, and the next round drops those already started and
        // tries another port, five rounds at most.
        for (int attempt = 0; attempt < 5 && cameras_.size() < kCameras; ++attempt) {
            cameras_.clear();
            livePort_ = testutil::freeLoopbackPort();
            for (int k = 0; k < kCameras; ++k) {
                emu::CameraConfig config;
                config.address = "127.0.0." + std::to_string(k + 1);
                config.description.friendlyName = "Grid cam " + std::to_string(k);
                emu::LiveViewConfig live;
                live.port = livePort_;
                live.fps = 20;
                auto camera = std::make_unique<emu::Camera>(config);
                camera->addServer(std::make_unique<emu::DescriptionServer>());
                camera->addServer(std::make_unique<emu::LiveViewServer>(live));
                if (!camera->start()) break;
                cameras_.push_back(std::move(camera));
            }
        }
        ASSERT_EQ(cameras_.size(), static_cast<size_t>(kCameras))
            << "no live-view port free on all addresses";
        const std::string list = dir_ + "/cameras.txt";
        {
            // The block closes the file, and so flushes it, before tsptp is started with its name.
            std::ofstream out(list);
            for (auto& c : cameras_)
                out << c->address() << ":" << c->serverPort("description") << " --ptp-port " << c->ptpipPort()
                    << "\n";
        }
        pagePort_ = testutil::freeLoopbackPort();
        // {address} goes to tsptp as it stands, one URL pattern for all cameras; only the common
        // port is filled in here.
        tsptp_ = std::make_unique<Child>(
            cli::kTsptp,
            std::vector<std::string>{"liveview", "--cameras", list, "--url",
                                     "http://{address}:" + std::to_string(livePort_) + "/liveview", "--serve",
                                     std::to_string(pagePort_)});
        ASSERT_TRUE(tsptp_->readUntil(
            [](const std::string& out, const std::string&) {
                return out.find("live view of 8 cameras on http://127.0.0.1:") != std::string::npos;
            },
            30000))
            << tsptp_->out() << tsptp_->err();
        // Every camera streaming before anything is measured.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::vector<CameraState> states;
        do {
            states = cameraStates(pagePort_);
            size_t live = 0;
            // Each comparison adds 0 or 1, so live is the number of cameras that have delivered at
            // least one frame.
            for (const CameraState& s : states) live += s.frames > 0;
            // The way out of a successful set-up; leaving the loop by its deadline runs into the
            // FAIL below.
            if (live == kCameras) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (Clock::now() < deadline);
        FAIL() << "not every camera shows pictures: " << httpGet(pagePort_, "/cameras.json") << "\n"
               << tsptp_->err();
    }
    void TearDown() override {
        if (tsptp_) {
            tsptp_->signal(SIGINT);
            const int status = tsptp_->wait(15000);
            // Ctrl-C ends a rig whose cameras all streamed with 0; a camera that failed shows in it.
            if (aCameraFailed_) {
                EXPECT_GT(status, 0) << tsptp_->err();
                EXPECT_LT(status, 64) << tsptp_->err();
            } else {
                EXPECT_EQ(status, 0) << tsptp_->err();
            }
        }
        // Only after tsptp has ended: a camera stopped under it would count as one that went away
        // and change its exit status. The camera a test has already stopped gets a second stop()
        // here.
        for (auto& c : cameras_) c->stop();
        std::string command = "rm -rf '" + dir_ + "'";
        // dir_ stays empty when mkdtemp failed, and then nothing is removed.
        if (!dir_.empty() && std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }

    std::string dir_;
    // Camera k has the address 127.0.0.(k + 1).
    std::vector<std::unique_ptr<emu::Camera>> cameras_;
    uint16_t livePort_ = 0, pagePort_ = 0;
    std::unique_ptr<Child> tsptp_;
    // Set by a test that stops a camera, so that TearDown expects an exit status from 1 to 63
    // instead of 0.
    bool aCameraFailed_ = false;
};

// The page's DOM after the browser showed it for a few seconds.
std::string dumpDom(const std::string& program, const std::string& url, const std::string& profile) {
    return headless::run(program, profile,
                         {"--window-size=1200,900", "--virtual-time-budget=4000", "--dump-dom"}, url, 90000);
}

struct Cell {
    bool failed = false;
    uint64_t frame = 0;
    // Whether the img has a blob: URL as its source, that is, whether the page's script has put a
    // picture in.
    bool picture = false;
    std::string name, state;
};

// The grid's cells as the browser shows them, by camera.
std::map<int, Cell> cellsOf(const std::string& dom) {
    // Follows the page's markup to the letter, attribute order included. A cell that differs is
    // missing from the map, which the tests notice by its size.
    static const std::regex cell(
        "<div class=\"cam( failed)?\" id=\"cam([0-9]+)\" data-frame=\"([0-9]+)\"><img ([^>]*)>"
        "<div class=\"name\">([^<]*)</div><div class=\"state\">([^<]*)</div>");
    std::map<int, Cell> out;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), cell); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // Group 1 takes part in the match only when the class is "cam failed", so matched alone
        // tells the state.
        out[std::stoi(m[2])] = {m[1].matched, std::stoull(m[3]),
                                m[4].str().find("src=\"blob:") != std::string::npos, m[5], m[6]};
    }
    return out;
}

// Works with pairs of looks at the page: a camera is moving when its frame number is higher in the
// later look, and standing still when both are equal.
TEST_F(LiveViewGrid, EveryCameraMovesInTheBrowserAndOneThatGoesAwayIsShownFailed) {
    const std::string browser = headless::chromium();
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed: the grid is not shown in a browser";
    const std::string url = "http://127.0.0.1:" + std::to_string(pagePort_) + "/";
    int profiles = 0;
    auto look = [&] {
        // Every look is a browser run with a new profile directory, so nothing is carried over
        // from the one before. The directories lie in dir_ and go away with it.
        return cellsOf(dumpDom(browser, url, dir_ + "/profile" + std::to_string(++profiles)));
    };

    // Declarators are initialised from left to right, so first really is the earlier look.
    const std::map<int, Cell> first = look(), second = look();
    // The sizes are checked first because at() throws for a camera that is missing.
    ASSERT_EQ(first.size(), static_cast<size_t>(kCameras));
    ASSERT_EQ(second.size(), static_cast<size_t>(kCameras));
    for (int k = 0; k < kCameras; ++k) {
        const Cell &a = first.at(k), &b = second.at(k);
        EXPECT_TRUE(a.picture && b.picture) << k;
        EXPECT_GT(a.frame, 0u) << k;
        EXPECT_GT(b.frame, a.frame) << "camera " << k << " shows the same picture a while later";
        EXPECT_EQ(
            b.name.rfind("Grid cam " + std::to_string(k) + " (127.0.0." + std::to_string(k + 1) + ":", 0), 0u)
            << b.name;
        EXPECT_NE(b.state.find(" fps"), std::string::npos) << b.state;
        EXPECT_FALSE(b.failed) << k;
    }

    // Camera 3 goes away mid-way; tsptp notices within its frame time-out.
    const int gone = 3;
    cameras_[gone]->stop();
    // Set before the next ASSERT can leave the test, since TearDown runs in that case too.
    aCameraFailed_ = true;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    bool shownFailed = false;
    while (!shownFailed && Clock::now() < deadline) {
        const std::vector<CameraState> states = cameraStates(pagePort_);
        // The size check also covers a request that got no answer, where states[gone] would not
        // exist.
        shownFailed = states.size() == kCameras && states[gone].failed;
        if (!shownFailed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(shownFailed) << httpGet(pagePort_, "/cameras.json") << "\n" << tsptp_->err();

    // Both looks come after the failure was reported, so camera 3's frame number must no longer
    // change between them.
    const std::map<int, Cell> third = look(), fourth = look();
    ASSERT_EQ(fourth.size(), static_cast<size_t>(kCameras));
    ASSERT_EQ(third.size(), static_cast<size_t>(kCameras));
    for (int k = 0; k < kCameras; ++k) {
        const Cell &a = third.at(k), &b = fourth.at(k);
        if (k == gone) {
            EXPECT_TRUE(b.failed);
            EXPECT_EQ(b.state.rfind("failed: ", 0), 0u) << b.state;
            EXPECT_EQ(a.frame, b.frame) << "a camera that went away shows no new picture";
            continue;
        }
        EXPECT_FALSE(b.failed) << k << ": " << b.state;
        EXPECT_GT(b.frame, a.frame) << "camera " << k << " stopped when camera " << gone << " went away";
        EXPECT_TRUE(b.picture) << k;
    }
}

// Frames of a camera's stream a reader receives in the given time.
size_t framesRead(int fd, std::chrono::milliseconds span) {
    static const std::string boundary = "--tsptpframe\r\n";
    std::string tail;
    size_t frames = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // A boundary may be split between two reads: "--tsptp" at the end of one is kept in tail
        // and completed by "frame\r\n" in the next. The boundary has 14 bytes, so tail keeps up to
        // 13.
        const std::string data = tail + std::string(buf, static_cast<size_t>(n));
        frames += occurrences(data, boundary);
        // Too short to hold a whole boundary, so none is counted twice.
        tail = data.substr(data.size() - std::min(data.size(), boundary.size() - 1));
    }
    return frames;
}

// Resident memory from Linux's /proc, or -1 when the process or the line is not there. Of "VmRSS:
// 20480 kB" stol skips the blanks and stops at the unit, giving 20480.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The same reader of camera 1 is measured over 4 s twice, first alone and then beside a stalled
// reader of camera 0, so the machine's own speed cancels out.
TEST_F(LiveViewGrid, AReaderThatStopsReadingOneCameraNeverSlowsAnother) {
    const std::string request = "GET /camera/%d/stream HTTP/1.1\r\nHost: x\r\n\r\n";
    auto open = [&](int camera, int receiveBuffer) {
        const int fd = connectTo(pagePort_, receiveBuffer);
        char text[128];
        const int n = std::snprintf(text, sizeof text, request.c_str(), camera);
        // EXPECT, because ASSERT cannot be used in a lambda that returns a value. After a failed
        // connect fd is -1, send fails here, and the caller's ASSERT_GE ends the test.
        EXPECT_EQ(::send(fd, text, static_cast<size_t>(n), MSG_NOSIGNAL), n);
        return fd;
    };
    const int reader = open(1, 0);
    ASSERT_GE(reader, 0);
    framesRead(reader, std::chrono::milliseconds(1000));  // the stream under way
    const size_t before = framesRead(reader, std::chrono::milliseconds(4000));
    const long memoryBefore = residentKiB(tsptp_->pid());

    // The other reader asks for camera 0 with a small buffer and reads nothing for 10 s.
    const auto stallStart = Clock::now();
    const int staller = open(0, 4096);
    ASSERT_GE(staller, 0);
    // Not part of the comparison: until the socket buffers on both ends are full, the server can
    // still write to the stalled connection as usual.
    const size_t filling = framesRead(reader, std::chrono::milliseconds(3000));  // its buffers fill
    const size_t during = framesRead(reader, std::chrono::milliseconds(4000));
    const long memoryDuring = residentKiB(tsptp_->pid());
    // What is left of the 10 s, about 3 s after the 3 s and 4 s above. Camera 1 is read on
    // meanwhile so that its own reader does not stall.
    const size_t rest = framesRead(reader, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::seconds(10) - (Clock::now() - stallStart)));
    const size_t stalledGot = framesRead(staller, std::chrono::milliseconds(300));
    ::close(staller);
    const size_t after = framesRead(reader, std::chrono::milliseconds(2000));
    ::close(reader);

    // Printed ahead of the checks, so the figures are there whichever of them fails.
    std::printf(
        "frames of camera 1 in 4 s: %zu before, %zu while camera 0's reader stalls (%.1f %%); "
        "the stalled reader had %zu frames waiting after 10 s, camera 1's %zu; resident %ld KiB before, %ld "
        "during\n",
        before, during, before ? 100.0 * during / before : 0.0, stalledGot, filling + during + rest,
        memoryBefore, memoryDuring);
    EXPECT_GE(before, 20u) << "camera 1 streams at 20 fps";
    // In whole numbers, at least 80 % of the undisturbed rate: with 80 frames before, 64 during
    // are enough.
    EXPECT_GE(during * 100, before * 80) << "the stalled reader of camera 0 slowed camera 1's";
    EXPECT_GT(after, 0u);
    // Guards the test itself: at 20 fps some 200 frames pass in 10 s, and a reader that got half
    // as many was not held up enough to prove anything.
    EXPECT_LT(stalledGot * 2, filling + during + rest) << "the reader of camera 0 was never stalled";
    ASSERT_GT(memoryBefore, 0);
    // Both figures are in KiB, so the limit is 16 MiB of growth.
    EXPECT_LT(memoryDuring - memoryBefore, 16 * 1024) << "frames were queued for the stalled reader";
}

}  // namespace
