#include "tools/demo_image.h"

#include <cmath>

namespace tsptp {

namespace {

class BitWriter {
  public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> i) & 1));
            if (++n_ == 8) flushByte();
        }
    }
    // Pads the last byte with ones, as the format asks.
    void finish() {
        while (n_ != 0) put(1, 1);
    }

  private:
    void flushByte() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0x00);  // a data 0xFF is followed by a stuffed zero
        acc_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The usual luminance DC table: code lengths per category 0..11.
constexpr uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

std::vector<uint8_t> demoJpeg(uint32_t width, uint32_t height) {
    width = (width + 7) / 8 * 8;
    height = (height + 7) / 8 * 8;
    std::vector<uint8_t> b = {0xFF, 0xD8};
    // JFIF header.
    b.insert(b.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00,
                       0x01, 0x00, 0x00});
    // One quantisation table of ones: the flat blocks keep their exact level.
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    b.insert(b.end(), 64, 1);
    // Frame: 8-bit, one component.
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});
    put16(b, height);
    put16(b, width);
    b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
    // Huffman tables: DC as usual; AC holds only end-of-block, every block is flat.
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x1F, 0x00});
    b.insert(b.end(), kDcBits, kDcBits + 16);
    for (uint8_t v = 0; v < 12; ++v) b.push_back(v);
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
    b.insert(b.end(), 15, 0);
    b.push_back(0x00);
    // Scan header.
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});

    // Canonical codes of the DC table.
    uint32_t dcCode[12] = {}, dcLen[12] = {};
    uint32_t code = 0, sym = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < kDcBits[len - 1]; ++i) {
            dcCode[sym] = code++;
            dcLen[sym] = static_cast<uint32_t>(len);
            ++sym;
        }
        code <<= 1;
    }

    BitWriter bits(b);
    int prev = 0;
    const double cx = width / 2.0, cy = height / 2.0;
    for (uint32_t by = 0; by < height / 8; ++by) {
        for (uint32_t bx = 0; bx < width / 8; ++bx) {
            // Rings around the centre over a diagonal ramp.
            double x = bx * 8 + 4 - cx, y = by * 8 + 4 - cy;
            double r = std::sqrt(x * x + y * y);
            double level = 128 + 70 * std::cos(r / 14.0) + 50.0 * (bx + by) / (width / 8 + height / 8) - 25;
            int v = static_cast<int>(level);
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            int dc = 8 * (v - 128);
            int diff = dc - prev;
            prev = dc;
            int mag = diff < 0 ? -diff : diff;
            uint32_t cat = 0;
            while (mag >> cat) ++cat;
            bits.put(dcCode[cat], static_cast<int>(dcLen[cat]));
            if (cat)
                bits.put(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << cat) - 1),
                         static_cast<int>(cat));
            bits.put(0, 1);  // end of block
        }
    }
    bits.finish();
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

}  // namespace tsptp
