// tsptp liveview against the emulated camera with its live-view server: pictures saved whole and
// decodable, the download rules in the folder, Ctrl-C, and the local page in a real browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "browser.h"
#include "cli_child.h"
#include "common/free_port.h"
#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "emulator/liveview_server.h"

namespace {

using cli::Child;
using cli::Outcome;
using cli::runTsptp;

// Returns false only when the file can't be opened; an empty file gives true and an empty vector.
// Whatever *out held before is replaced.
bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// mkdtemp writes the chosen name over the X's in place, so the template must be a writable array
// and not a string literal. On failure the result is empty, which TearDown takes as nothing to
// remove.
std::string tempDir() {
    char name[] = "/tmp/tsptp-lv-XXXXXX";
    return mkdtemp(name) ? name : "";
}

// The path goes to the shell inside single quotes, so it must not contain one itself; names made
// by tempDir() don't.
void removeTree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// Runs the tsptp program as a child process against an emulated camera and a description server in
// this process. A test calls start() first, as args() and frameFile() depend on the servers and
// the folder it sets up.
class LiveViewCli : public ::testing::Test {
  protected:
    void start(emu::LiveViewConfig live = {}) {
        camera_ = std::make_unique<emu::Camera>();
        auto server = std::make_unique<emu::LiveViewServer>(live);
        // Ownership moves to the camera on the next line, so the plain pointer is taken first. It
        // stays usable only as long as camera_ does.
        live_ = server.get();
        camera_->addServer(std::move(server));
        ASSERT_TRUE(camera_->start());
        http_.setDescription(emu::DescriptionDocs{});
        // Port 0 lets the system pick a free one; args() asks http_ for the number.
        ASSERT_TRUE(http_.start("127.0.0.1", 0));
        dir_ = tempDir();
    }
    void TearDown() override {
        http_.stop();
        if (camera_) camera_->stop();
        // Setting TS_KEEP_DIR to any value, even an empty one, keeps the saved pictures for a look
        // after the run.
        if (!dir_.empty() && !std::getenv("TS_KEEP_DIR")) removeTree(dir_);
    }
    // Ports and URL are read from the running servers, so calling this before start() would go
    // through null pointers. The words in more come last, after the options every run shares.
    std::vector<std::string> args(std::initializer_list<std::string> more) const {
        std::vector<std::string> a = {"liveview",   "127.0.0.1:" + std::to_string(http_.port()),
                                      "--ptp-port", std::to_string(camera_->ptpipPort()),
                                      "--url",      live_->url()};
        a.insert(a.end(), more);
        return a;
    }
    // Four digits padded with zeros, counted from 1: frameFile(2) ends in /liveview-0002.jpg.
    std::string frameFile(int i) const {
        char name[32];
        std::snprintf(name, sizeof name, "/liveview-%04d.jpg", i);
        return dir_ + name;
    }

    emu::HttpServer http_;
    std::unique_ptr<emu::Camera> camera_;
    emu::LiveViewServer* live_ = nullptr;
    std::string dir_;
};

TEST_F(LiveViewCli, ThirtyFramesAreSavedAsPicturesThatDecodeToTheCamerasSize) {
    start();
    Outcome r = runTsptp(args({"--frames", "30", "--out-dir", dir_}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("30 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" fps "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" per frame"), std::string::npos) << r.err;
    for (int i = 1; i <= 30; ++i) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(frameFile(i), &got)) << i;
        // Files count from 1 and the camera's pictures from 0, so liveview-0001.jpg must equal
        // picture(0) and liveview-0030.jpg picture(29), byte for byte.
        EXPECT_EQ(got, live_->picture(static_cast<uint32_t>(i - 1))) << i;
        int w = 0, h = 0;
        ASSERT_TRUE(emu::jpegSize(got.data(), got.size(), &w, &h)) << i;
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
    }
    // A 31st file would mean that --frames 30 saved one too many.
    struct stat st;
    EXPECT_NE(stat(frameFile(31).c_str(), &st), 0);
}

TEST_F(LiveViewCli, FilesInTheFolderAreReplacedOnlyWithForce) {
    start();
    { std::ofstream(frameFile(2)) << "keep"; }
    // The braces above closed the stream, so "keep" is on disk before the child looks. Only the
    // second of the three names is taken, so a check of the first name alone would not be enough.
    Outcome refused = runTsptp(args({"--frames", "3", "--out-dir", dir_}));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("liveview-0002.jpg"), std::string::npos) << refused.err;
    std::vector<uint8_t> kept;
    ASSERT_TRUE(readFile(frameFile(2), &kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    EXPECT_TRUE(live_->requests().empty()) << "nothing is streamed before the folder is known to be free";

    Outcome forced = runTsptp(args({"--frames", "3", "--out-dir", dir_, "--force"}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    std::vector<uint8_t> replaced;
    ASSERT_TRUE(readFile(frameFile(2), &replaced));
    EXPECT_EQ(replaced, live_->picture(1));
}

// ffmpeg reads the stream from a pipe and decodes 30 pictures; then it closes the pipe, and tsptp ends
// cleanly, its status lines on standard error only.
TEST_F(LiveViewCli, StdoutStreamsDecodeInFfmpegAsMultipartAndAsRawJpeg) {
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    start();
    // The format is the ffmpeg demuxer that fits the output: mpjpeg for multipart, mjpeg for bare
    // JPEGs one after another.
    struct Case {
        std::vector<std::string> flags;
        const char* format;
    } cases[] = {{{"--stdout"}, "mpjpeg"}, {{"--stdout", "--raw"}, "mjpeg"}};
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& a : args({})) command += "'" + a + "' ";
        for (const std::string& f : c.flags) command += f + " ";
        // PIPESTATUS is a bash array, hence /bin/bash below. Its element 0 is tsptp's own exit
        // status, which the pipeline's status would hide behind ffmpeg's. It goes to a file
        // because the shell itself ends with the status of the final echo.
        command = "'" + cli::kTsptp + "' " + command + "2> '" + dir_ +
                  "/err' | ffmpeg -hide_banner -loglevel error -f " + c.format +
                  " -i - -frames:v 30 -f framemd5 - > '" + dir_ + "/md5'; echo ${PIPESTATUS[0]} > '" + dir_ +
                  "/status'";
        cli::Child child("/bin/bash", {"-c", command});
        ASSERT_EQ(child.wait(60000), 0) << child.err();
        std::ifstream md5(dir_ + "/md5"), status(dir_ + "/status"), err(dir_ + "/err");
        std::string line, all;
        int frames = 0;
        while (std::getline(md5, line)) {
            all += line + "\n";
            // framemd5 writes header lines starting with '#' and then one line per decoded
            // picture, so only the other non-empty lines count.
            frames += !line.empty() && line[0] != '#';
        }
        EXPECT_EQ(frames, 30) << c.format << "\n" << all;
        EXPECT_NE(all.find("#dimensions 0: 320x240"), std::string::npos) << all;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string code, errText((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        std::getline(status, code);
        EXPECT_EQ(code, "0") << errText;
        EXPECT_NE(errText.find("the reader of standard output went away"), std::string::npos) << errText;
    }
    // Option sets that contradict each other end with status 2: --raw without --stdout, or
    // --stdout together with JSON or a folder.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--stdout", "--json"}, {"--raw"}, {"--stdout", "--out-dir", dir_}}) {
        std::vector<std::string> a = args({});
        a.insert(a.end(), refused.begin(), refused.end());
        Outcome r = runTsptp(a);
        EXPECT_EQ(r.status, 2) << r.err;
    }
}

TEST_F(LiveViewCli, CtrlCStopsTheStreamAndReleasesTheConnection) {
    emu::LiveViewConfig slow;
    // At 4 frames a second the 100000 frames asked for would take almost seven hours, so only the
    // signal can end the run in time.
    slow.fps = 4;
    start(slow);
    Child child(cli::kTsptp, args({"--frames", "100000", "--out-dir", dir_}));
    // The first status line shows that frames are flowing; a signal sent earlier could hit the
    // start-up instead of the stream.
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return err.find(" fps ") != std::string::npos; },
        15000))
        << child.err();
    const auto t0 = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(5000), 0) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_NE(child.err().find("interrupted"), std::string::npos) << child.err();
    // Checked from the camera's side, with some time allowed for the packet to be recorded after
    // the child has ended.
    EXPECT_TRUE(camera_->waitReceived(
        [](const std::vector<emu::Packet>& packets) {
            for (const auto& p : packets)
                if (p.code == 0x1003) return true;  // CloseSession: the connection was released
            return false;
        },
        std::chrono::milliseconds(3000)));
}

// Chromium as the brief of the test bed asks: headless, nothing fetched from anywhere but loopback.
bool screenshot(const std::string& program, const std::string& url, const std::string& png,
                const std::string& profile) {
    // The browser's own result is not looked at; a non-empty PNG is what counts as success.
    headless::run(program, profile, {"--window-size=400,300", "--timeout=2500", "--screenshot=" + png}, url,
                  60000);
    struct stat st;
    return stat(png.c_str(), &st) == 0 && st.st_size > 0;
}

TEST_F(LiveViewCli, TheServedPageShowsTheMovingPictureInABrowser) {
    emu::LiveViewConfig live;
    live.fps = 10;
    start(live);
    // The port is chosen here because --serve needs it on the command line and the browser's URL
    // is built from it.
    const uint16_t port = testutil::freeLoopbackPort();
    Child child(cli::kTsptp, args({"--serve", std::to_string(port)}));
    ASSERT_TRUE(
        child.readUntil([](const std::string& out,
                           const std::string&) { return out.find("live view on") != std::string::npos; },
                        15000))
        << child.err();
    EXPECT_NE(child.out().find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
        << child.out();

    const std::string browser = headless::chromium();
    // GTEST_SKIP leaves the test at once, so the child is stopped first. The address it printed
    // has been checked by then.
    if (browser.empty()) {
        child.signal(SIGINT);
        child.wait(5000);
        GTEST_SKIP() << "chromium is not installed: the page is not shown in a browser";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string first = dir_ + "/first.png", second = dir_ + "/second.png";
    // Each run gets a profile of its own, so the second picture can't come from the first run's
    // cache.
    ASSERT_TRUE(screenshot(browser, url, first, dir_ + "/profile1"));
    ASSERT_TRUE(screenshot(browser, url, second, dir_ + "/profile2"));
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(readFile(first, &a));
    ASSERT_TRUE(readFile(second, &b));
    EXPECT_NE(a, b) << "two screenshots a while apart show the same picture";

    child.signal(SIGINT);
    EXPECT_EQ(child.wait(5000), 0) << child.err();
}

}  // namespace
