// A real picture for the demo to download: a greyscale baseline JPEG made with libjpeg-turbo, so the
// demo needs no file and any image viewer opens it.
#pragma once

#include <cstdint>
#include <vector>

namespace tsptp {

// Rings around the centre over a diagonal ramp; empty when the encoder fails.
std::vector<uint8_t> demoJpeg(uint32_t width, uint32_t height);

}  // namespace tsptp
