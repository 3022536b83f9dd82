// tscam as a user meets it: the line it prints reaches it, and describe, info, list, config, capture, get
// and events all work through the adaptor against it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tscam_child.h"

namespace {

// Drives the command line tool through a shell against one running camera program, using the
// address that program printed. sh() runs a command and returns its output and status, and the
// test checks both. The steps share the camera's state and depend on their order: a setting is
// written before it is read, and a picture is captured before it is fetched by number.
struct Outcome {
    std::string out;
    int status = -1;
};

// The status is the raw value from pclose(), so only 0 means success. timeout exits with 124 when
// the 60 seconds are over, which arrives here as 124 * 256 = 31744. It stays -1 if the shell could
// not be started.
Outcome sh(const std::string& cmd) {
    Outcome r;
    FILE* p = ::popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(TscamLine, PrintedLineReachesEveryCommand) {
    peers::TscamChild cam({"--no-ssdp", "--event-every", "100:0xC203"});
    const std::string prefix = "tsptp info ";
    // rfind() with position 0 can match only at the very start, so this checks that the line
    // begins with the prefix. An empty line, from a camera that did not start, fails here.
    ASSERT_EQ(cam.reachLine().rfind(prefix, 0), 0u) << cam.banner();
    const std::string camera = cam.reachLine().substr(prefix.size());  // "127.0.0.1:D --ptp-port P"
    char dir[] = "/tmp/ts_tscam_line_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = dir;
    // The initiator GUID goes into the configuration folder: a folder of the test's own.
    const std::string tsptp = "env XDG_CONFIG_HOME=" + out + " " TS_BUILD_DIR "/tools/tsptp ";
    auto run = [&](const std::string& command, const std::string& rest = "") {
        return sh(tsptp + command + " " + camera + " " + rest);
    };

    // describe is given only the part before the first space, the address and port, without the
    // --ptp-port option.
    Outcome r = sh(tsptp + "describe " + camera.substr(0, camera.find(' ')));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("TS Camera"), std::string::npos) << r.out;
    r = run("info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Tessera"), std::string::npos) << r.out;
    r = run("info", "--mode 2");  // the description file is read before the session
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("list");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0x00000001  DSC00001.JPG"), std::string::npos) << r.out;

    r = run("config", "set iso 1600");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("config", "get iso");
    EXPECT_NE(r.out.find("1600 (1600)"), std::string::npos) << r.out;
    // The battery level must be refused as a setting, so a non-zero status is the expected result.
    r = run("config", "set batterylevel 5");
    EXPECT_NE(r.status, 0) << r.out;

    r = run("capture", "--out " + out + "/captured.jpg");
    ASSERT_EQ(r.status, 0) << r.out;
    // The camera listed its first picture as object 1, so the capture above is expected as object
    // 2, and both files must hold the same bytes.
    r = run("get", "--object 2 --out " + out + "/object2.jpg");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string captured = slurp(out + "/captured.jpg");
    ASSERT_GT(captured.size(), 2u);
    // FF D8 is the start marker of a JPEG.
    EXPECT_EQ(captured.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(slurp(out + "/object2.jpg"), captured);

    r = run("events", "--count 2 --for 5");
    EXPECT_EQ(r.status, 0) << r.out;
    // Exactly two, so the command must also stop at its --count although the camera keeps sending.
    EXPECT_EQ(count(r.out, "event 0xC203"), 2u) << r.out;
    sh("rm -rf " + out);
}

}  // namespace
