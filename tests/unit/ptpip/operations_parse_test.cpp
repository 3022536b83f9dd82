// The camera data parsers of the object operations, without sockets: every cut of a valid dataset and
// container, and boundary values for each offset and size (run under the sanitizers, an overrun shows).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "emulator/camera.h"
#include "emulator/ptpip_packets.h"
#include "ptpip/operations.h"

namespace {

TEST(OperationsParse, ObjectInfoNeedsEveryByteItsNameCountAnnounces) {
    const std::vector<uint8_t> full = emu::buildObjectInfo(0x3801, 123456, u"DSC00001.JPG");
    const size_t needed = 53 + 2 * 13;  // 12 characters and the terminator
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> cut(full.begin(), full.begin() + n);  // its own allocation: overruns show
        ts::ObjectInfo info;
        const bool ok = ts::parseObjectInfo(cut.data(), cut.size(), &info);
        ASSERT_EQ(ok, n >= needed);
        if (ok) {
            EXPECT_EQ(info.nameLength, 13u);
            EXPECT_EQ(std::u16string(info.name, info.name + 12), u"DSC00001.JPG");
            EXPECT_EQ(info.name[12], 0);
            EXPECT_EQ(info.format, 0x3801);
            EXPECT_EQ(info.size, 123456u);
        }
    }
}

TEST(OperationsParse, TheLongestNameFitsAndEndsInZero) {
    std::vector<uint8_t> d(53 + 2 * 255, 0x41);
    d[52] = 255;
    ts::ObjectInfo info;
    ASSERT_TRUE(ts::parseObjectInfo(d.data(), d.size(), &info));
    EXPECT_EQ(info.nameLength, 255u);
    EXPECT_EQ(info.name[254], 0x4141);
    EXPECT_EQ(info.name[255], 0);
    d.pop_back();
    EXPECT_FALSE(ts::parseObjectInfo(d.data(), d.size(), &info));
    EXPECT_FALSE(ts::parseObjectInfo(nullptr, 100, &info));
}

TEST(OperationsParse, ContainerNeedsItsImageAndItsInformation) {
    std::vector<uint8_t> image(40);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> full = emu::buildImageWithInfo(image, 0x3000, u"A.RAW");
    const size_t needed = 12 + 40 + 53 + 2 * 6;  // the name "A.RAW" and its terminator end the check
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> cut(full.begin(), full.begin() + n);
        ts::ImageWithInfo out;
        const bool ok = ts::parseImageWithInfo(cut.data(), cut.size(), &out);
        ASSERT_EQ(ok, n >= needed);
        if (ok) {
            EXPECT_EQ(out.imageAt, 12u);
            EXPECT_EQ(out.imageBytes, 40u);
            EXPECT_EQ(out.info.format, 0x3000);
            EXPECT_EQ(out.info.nameLength, 6u);
        }
    }
}

// Offsets and sizes at and around every edge, and values that wrap 32 bits when added.
TEST(OperationsParse, ContainerFieldsAtTheirEdges) {
    std::mt19937 rng(20261222);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const uint32_t n = 12 + rng() % 200;
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        auto pick = [&]() -> uint32_t {
            const uint32_t choices[] = {0,           12,          n - 53,
                                        n - 1,       n,           n + 1,
                                        0xFFFFFFFFu, 0xFFFFFFF0u, static_cast<uint32_t>(rng() % (n + 8))};
            return choices[rng() % 9];
        };
        std::vector<uint8_t> head;
        const uint32_t imageAt = pick(), imageBytes = pick(), infoAt = pick();
        emu::putU32(head, imageAt);
        emu::putU32(head, imageBytes);
        emu::putU32(head, infoAt);
        std::copy(head.begin(), head.end(), d.begin());
        if (n >= 53 && infoAt <= n - 53 && rng() % 2) d[infoAt + 52] = static_cast<uint8_t>(rng() % 8);

        const uint64_t imageEnd = uint64_t{imageAt} + imageBytes;
        bool expect = imageEnd <= n && uint64_t{infoAt} + 53 <= n;
        if (expect) expect = uint64_t{infoAt} + 53 + 2u * d[infoAt + 52] <= n;
        ts::ImageWithInfo out;
        ASSERT_EQ(ts::parseImageWithInfo(d.data(), d.size(), &out), expect)
            << imageAt << " " << imageBytes << " " << infoAt << " of " << n;
        accepted += expect;
    }
    // Both outcomes are well represented.
    EXPECT_GT(accepted, 200);  // about 2 % of the rounds
    EXPECT_LT(accepted, 19000);
}

}  // namespace
