// The object datasets tsptp decodes from the camera: what a camera sends is outside input, so every cut
// or inflated count is refused rather than read past the bytes that arrived.
#include <gtest/gtest.h>

#include <vector>

#include "tools/object_data.h"

namespace {

using namespace tsptp;

void le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void str(std::vector<uint8_t>& out, const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    if (n == 0) {
        out.push_back(0);
        return;
    }
    out.push_back(static_cast<uint8_t>(n + 1));
    for (size_t i = 0; i <= n; ++i) le(out, static_cast<uint8_t>(s[i]), 2);
}

TEST(CliObjectData, ContentsListDecodesAndRefusesEveryCut) {
    std::vector<uint8_t> d;
    le(d, 5, 4), le(d, 2, 4);
    le(d, 7, 4), le(d, 0x3801, 2), le(d, 123456789012ull, 8), str(d, "A.JPG"), str(d, "20260102T030405");
    le(d, 8, 4), le(d, 0x3000, 2), le(d, 1, 8), str(d, ""), str(d, "");
    auto list = decodeContentsInfoList(d.data(), d.size());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->matching, 5u);
    ASSERT_EQ(list->entries.size(), 2u);
    EXPECT_EQ(list->entries[0].handle, 7u);
    EXPECT_EQ(list->entries[0].name, "A.JPG");
    EXPECT_EQ(list->entries[0].size, 123456789012ull);
    EXPECT_EQ(formatPtpDate(list->entries[0].date), "2026-01-02 03:04:05");
    EXPECT_EQ(list->entries[1].format, 0x3000);
    EXPECT_TRUE(list->entries[1].name.empty());
    for (size_t cut = 0; cut < d.size(); ++cut) EXPECT_FALSE(decodeContentsInfoList(d.data(), cut)) << cut;
    // A count no data could hold.
    std::vector<uint8_t> inflated = d;
    inflated[4] = 0xFF, inflated[5] = 0xFF, inflated[6] = 0xFF, inflated[7] = 0x7F;
    EXPECT_FALSE(decodeContentsInfoList(inflated.data(), inflated.size()));
}

TEST(CliObjectData, PropertyListAndArrays) {
    std::vector<uint8_t> d;
    le(d, 3, 4);
    le(d, 9, 4), le(d, 0xDC07, 2), le(d, 0xFFFF, 2), str(d, "B.MP4");
    le(d, 9, 4), le(d, 0xDC04, 2), le(d, 0x0008, 2), le(d, 4096, 8);
    // A value of a type tsptp only measures: an array of two u16.
    le(d, 9, 4), le(d, 0xDC99, 2), le(d, 0x4004, 2), le(d, 2, 4), le(d, 1, 2), le(d, 2, 2);
    auto list = decodeObjectPropList(d.data(), d.size());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    ObjectSummary o;
    o.handle = 9;
    applyElements(*list, &o);
    EXPECT_EQ(o.name, "B.MP4");
    EXPECT_EQ(o.size, 4096u);
    for (size_t cut = 0; cut < d.size(); ++cut) EXPECT_FALSE(decodeObjectPropList(d.data(), cut)) << cut;
    // An unknown type cannot be stepped over.
    std::vector<uint8_t> unknown;
    le(unknown, 1, 4), le(unknown, 9, 4), le(unknown, 0xDC01, 2), le(unknown, 0x1234, 2), le(unknown, 0, 4);
    EXPECT_FALSE(decodeObjectPropList(unknown.data(), unknown.size()));

    const std::vector<uint8_t> ids = {2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0};
    auto storages = decodeU32Array(ids.data(), ids.size());
    ASSERT_TRUE(storages);
    EXPECT_EQ(*storages, (std::vector<uint32_t>{0x00010001, 0x00010002}));
    EXPECT_FALSE(decodeU32Array(ids.data(), ids.size() - 1));
    EXPECT_FALSE(decodeU32Array(ids.data(), 3));
}

}  // namespace
