// curl, which we did not write, decodes the emulated camera's live-view stream: its chunked coding is
// what others read, and the decoded body is the frames laid end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/liveview_server.h"

namespace {

TEST(CurlLiveView, DecodesTheChunkedStreamIntoTheFramesInOrder) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    emu::LiveViewConfig config;
    config.fps = 50;
    config.width = 160;
    config.height = 120;
    config.faults.endAfterFrames = 6;  // the zero chunk ends the body, so curl ends cleanly
    emu::LiveViewServer server(config);
    ASSERT_TRUE(server.start());
    char path[] = "/tmp/ts-curl-lv-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string cmd = "curl -s -S --max-time 10 -o " + std::string(path) + " " + server.url();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path);

    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < 6; ++i) {
        const auto frame = server.frame(i);
        want.insert(want.end(), frame.begin(), frame.end());
    }
    // The chunk that ends frame 5 may already carry the start of frame 6.
    ASSERT_GE(body.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), body.begin()));
    const auto next = server.frame(6);
    EXPECT_TRUE(std::equal(body.begin() + static_cast<long>(want.size()), body.end(), next.begin()));
}

}  // namespace
