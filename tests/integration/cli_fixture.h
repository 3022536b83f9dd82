// The emulated camera with its description server on loopback that the tsptp tests run against, and
// small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "integration/cli_child.h"

namespace cli {

// A loopback port on which nothing listens.
inline uint16_t closedPort() {
    // sin_port stays zero, so bind lets the kernel choose a free port and getsockname reads back
    // which one. The socket never listens, so connecting there is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline std::string tempDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tsptp_cli_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// Returns false if the file can't be opened or comes up short. An empty file skips fread and
// succeeds with an empty vector.
inline bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    out->resize(static_cast<size_t>(n));
    size_t got = n > 0 ? std::fread(out->data(), 1, out->size(), f) : 0;
    std::fclose(f);
    return got == out->size();
}

// An emulated camera with its description server, both on loopback.
class CliTest : public ::testing::Test {
  protected:
    // Fill docs_ before calling. A failed ASSERT here leaves this helper, not the calling test.
    void startCamera(emu::CameraConfig config = {}) {
        camera_ = std::make_unique<emu::Camera>(config);
        ASSERT_TRUE(camera_->start());
        http_.setDescription(docs_);
        ASSERT_TRUE(http_.start("127.0.0.1", 0));
    }
    void TearDown() override {
        http_.stop();
        // camera_ is null in a test that never called startCamera.
        if (camera_) camera_->stop();
    }
    std::string cameraArg() const { return "127.0.0.1:" + std::to_string(http_.port()); }
    // Needs startCamera first, since it dereferences camera_. The address carries the description
    // port, which is chosen at run time, so the PTP port travels as its own option.
    std::vector<std::string> connectArgs(const std::string& verb) const {
        return {verb, cameraArg(), "--ptp-port", std::to_string(camera_->ptpipPort())};
    }

    emu::DescriptionDocs docs_;
    emu::HttpServer http_;
    std::unique_ptr<emu::Camera> camera_;
};

}  // namespace cli
