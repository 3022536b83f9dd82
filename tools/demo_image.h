// A real picture for the demo to download: a small greyscale baseline JPEG, built in code so the demo
// needs no file, that any image viewer opens.
#pragma once

#include <cstdint>
#include <vector>

namespace tsptp {

// width and height are rounded up to multiples of 8.
std::vector<uint8_t> demoJpeg(uint32_t width, uint32_t height);

}  // namespace tsptp
