// The description web server beside a camera: /dd.xml and /DigitalImagingDesc.xml from the camera's
// configuration, on the camera's address.
#pragma once

#include <cstdint>

#include "emulator/camera.h"
#include "emulator/http_server.h"

namespace emu {

class DescriptionServer : public SideServer {
  public:
    explicit DescriptionServer(std::uint16_t port = 0) : wantedPort_(port) {}
    const char* name() const override { return "description"; }
    bool start(Camera& camera) override;
    void stop() override { http_.stop(); }
    std::uint16_t port() const override { return http_.port(); }
    HttpServer& http() { return http_; }  // for faults and the recording

  private:
    std::uint16_t wantedPort_;
    HttpServer http_;
};

}  // namespace emu
