/*
 * Computes a greyscale pattern pixel by pixel and compresses it in memory with libjpeg-turbo. The
 * result is empty when a side is zero or the encoder fails.
 */
#include "tools/demo_image.h"

#include <turbojpeg.h>

#include <cmath>

namespace tsptp {

std::vector<uint8_t> demoJpeg(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return {};
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
    const double cx = width / 2.0, cy = height / 2.0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double dx = x - cx, dy = y - cy;
            // The cosine gives 58 to 198 and the ramp adds -25 to just under 25, so levels stay
            // within 33 to 223; the clamp matters only if these figures change.
            const double level = 128 + 70 * std::cos(std::sqrt(dx * dx + dy * dy) / 14.0) +
                                 50.0 * (x + y) / (width + height) - 25;
            grey[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(level < 0     ? 0
                                                                            : level > 255 ? 255
                                                                                          : level);
        }
    }
    std::vector<uint8_t> jpeg;
    tjhandle tj = tjInitCompress();
    if (!tj) return jpeg;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding, as grey is laid out. The library allocates out, hence
    // tjFree.
    if (tjCompress2(tj, grey.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_GRAY, &out,
                    &size, TJSAMP_GRAY, 90, 0) == 0) {
        jpeg.assign(out, out + size);
    }
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

}  // namespace tsptp
