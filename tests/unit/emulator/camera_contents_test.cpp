// The emulated camera as a whole camera, checked from the initiator's side with raw sockets: storage and
// contents reads that agree with each other, kept properties with their descriptors, pictures on demand
// with their events, the description file before a session, and event schedules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "raw_client.h"

using namespace emutest;
using emu::Bytes;

namespace {

constexpr uint16_t kInvalidStorage = 0x2008;
constexpr uint16_t kNoThumbnail = 0x2010;
constexpr uint16_t kPropNotSupported = 0x200A;
constexpr uint16_t kInvalidPropValue = 0x201C;

// One transaction with a data-out phase.
std::optional<RawPacket> transactOut(RawClient& c, uint16_t code, const std::vector<uint32_t>& params,
                                     const Bytes& payload) {
    const uint32_t tid = c.nextTid_++;
    if (!c.send(emu::pkt::operationRequest(2, code, tid, params)) ||
        !c.send(emu::pkt::startData(tid, payload.size())) || !c.send(emu::pkt::endData(tid, payload)))
        return std::nullopt;
    return c.readResponse(nullptr);
}

uint16_t rc(const std::optional<RawPacket>& p) {
    return p ? p->code() : 0;
}

Bytes patternBytes(uint64_t offset, uint64_t n, uint32_t seed) {
    Bytes b;
    for (uint64_t i = 0; i < n; ++i) b.push_back(emu::patternByte(seed, offset + i));
    return b;
}

std::vector<uint32_t> u32Array(const Bytes& b) {
    std::vector<uint32_t> v;
    if (b.size() < 4) return v;
    for (uint32_t i = 0; i < emu::getU32(b.data()) && 4 + 4 * i + 4 <= b.size(); ++i)
        v.push_back(emu::getU32(b.data() + 4 + 4 * i));
    return v;
}

std::u16string ptpString(const Bytes& b, size_t off) {
    std::u16string s;
    const uint8_t n = off < b.size() ? b[off] : 0;
    for (uint8_t i = 0; i + 1 < n && off + 3 + 2 * i <= b.size(); ++i)
        s.push_back(static_cast<char16_t>(emu::getU16(b.data() + off + 1 + 2 * i)));
    return s;
}

// The next event on the event channel (code, params).
std::optional<std::pair<uint16_t, std::vector<uint32_t>>> nextEvent(RawClient& evt) {
    auto p = evt.read();
    if (!p || p->type != emu::kEvent) return std::nullopt;
    std::vector<uint32_t> params;
    for (size_t o = 14; o + 4 <= p->raw.size(); o += 4) params.push_back(p->u32(o));
    return std::make_pair(p->code(), params);
}

}  // namespace

// Every listing and every read names the same objects, sizes and bytes.
TEST(EmulatorStorage, ListingsAndReadsAgree) {
    Session s;
    ASSERT_TRUE(s.ok);
    emu::ObjectEntry bin;
    bin.content = emu::DataSource::pattern(5000, 9);
    bin.format = emu::kFormatUndefined;
    bin.filename = u"A.BIN";
    ASSERT_EQ(s.cam.addObject(bin), 1u);
    const uint32_t pic = s.cam.takePicture(false);
    ASSERT_EQ(pic, 2u);
    RawClient& c = *s.cmd;

    Bytes d;
    ASSERT_EQ(rc(c.transact(0x1004, {}, &d)), emu::kRespOk);
    EXPECT_EQ(u32Array(d), (std::vector<uint32_t>{emu::kStorageId}));
    d.clear();
    ASSERT_EQ(rc(c.transact(0x1007, {0xFFFFFFFF, 0, 0}, &d)), emu::kRespOk);
    EXPECT_EQ(u32Array(d), (std::vector<uint32_t>{1, 2}));  // the special handles are not listed
    d.clear();
    ASSERT_EQ(rc(c.transact(0x1007, {emu::kStorageId, emu::kFormatExifJpeg, 0xFFFFFFFF}, &d)), emu::kRespOk);
    EXPECT_EQ(u32Array(d), (std::vector<uint32_t>{2}));
    EXPECT_EQ(rc(c.transact(0x1007, {5, 0, 0})), kInvalidStorage);
    auto n = c.transact(0x1006, {0xFFFFFFFF, 0, 0});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->u32(14), 2u);

    // The picture's size as every description gives it.
    d.clear();
    ASSERT_EQ(rc(c.transact(0x1008, {pic}, &d)), emu::kRespOk);
    const uint32_t picSize = emu::getU32(d.data() + 8);
    const uint32_t thumbSize = emu::getU32(d.data() + 14);
    EXPECT_EQ(emu::getU16(d.data() + 4), emu::kFormatExifJpeg);
    EXPECT_EQ(emu::getU16(d.data() + 12), emu::kFormatJfif);
    EXPECT_EQ(ptpString(d, 52), u"DSC00001.JPG");
    d.clear();
    ASSERT_EQ(rc(c.transact(0x1005, {emu::kStorageId}, &d)), emu::kRespOk);
    EXPECT_EQ(emu::getU64(d.data() + 6), 32000000000ull);
    EXPECT_EQ(emu::getU64(d.data() + 14), 32000000000ull - 5000 - picSize);
    d.clear();
    ASSERT_EQ(rc(c.transact(0x9805, {0xFFFFFFFF, 0, emu::kObjPropSize, 0, 0}, &d)), emu::kRespOk);
    ASSERT_EQ(d.size(), 4u + 2 * 16);
    EXPECT_EQ(emu::getU32(d.data()), 2u);
    EXPECT_EQ(emu::getU64(d.data() + 4 + 8), 5000u);
    EXPECT_EQ(emu::getU32(d.data() + 20), pic);
    EXPECT_EQ(emu::getU64(d.data() + 20 + 8), picSize);
    d.clear();
    ASSERT_EQ(rc(c.transact(0x9803, {1, emu::kObjPropFileName}, &d)), emu::kRespOk);
    EXPECT_EQ(ptpString(d, 0), u"A.BIN");
    d.clear();
    ASSERT_EQ(rc(c.transact(0x923C, {0xFFFFFFFF, 0, 0, 1, 0}, &d)), emu::kRespOk);
    ASSERT_GE(d.size(), 22u);
    EXPECT_EQ(emu::getU32(d.data()), 2u);      // objects in all
    EXPECT_EQ(emu::getU32(d.data() + 4), 1u);  // entries from index 1 on
    EXPECT_EQ(emu::getU32(d.data() + 8), pic);
    EXPECT_EQ(emu::getU64(d.data() + 14), picSize);
    EXPECT_EQ(ptpString(d, 22), u"DSC00001.JPG");

    // Whole and partial reads of one object give the same bytes.
    struct Read {
        uint16_t code;
        std::vector<uint32_t> params;
        uint64_t offset, size;
        std::vector<uint32_t> answer;
    } reads[] = {
        {0x1009, {1}, 0, 5000, {}},
        {0x101B, {1, 100, 50}, 100, 50, {50}},
        {0x9211, {1, 4000, 0, 0}, 4000, 1000, {1000}},
        {0x9211, {1, 10, 0, 7}, 10, 7, {7}},
        {0x923D, {1, 0, 4990, 0, 0}, 4990, 10, {5000, 0}},
        {0x101B, {1, 5000, 10}, 5000, 0, {0}},
    };
    for (const Read& r : reads) {
        d.clear();
        auto p = c.transact(r.code, r.params, &d);
        ASSERT_EQ(rc(p), emu::kRespOk) << std::hex << r.code;
        EXPECT_EQ(d, patternBytes(r.offset, r.size, 9)) << std::hex << r.code;
        std::vector<uint32_t> answer;
        for (size_t o = 14; o + 4 <= p->raw.size(); o += 4) answer.push_back(p->u32(o));
        EXPECT_EQ(answer, r.answer) << std::hex << r.code;
    }
    EXPECT_EQ(rc(c.transact(0x101B, {1, 5001, 10})), emu::kRespInvalidParameter);
    EXPECT_EQ(rc(c.transact(0x1008, {99})), emu::kRespInvalidObjectHandle);

    // Thumbnails: the size ObjectInfo announced, a JPEG; none for the file that is no picture.
    for (const auto& [code, params] : std::vector<std::pair<uint16_t, std::vector<uint32_t>>>{
             {0x100A, {pic}}, {0x923E, {pic, 1, 0}}, {0x9803, {pic, 2}}}) {
        d.clear();
        ASSERT_EQ(rc(c.transact(code, params, &d)), emu::kRespOk) << std::hex << code;
        ASSERT_EQ(d.size(), thumbSize) << std::hex << code;
        EXPECT_EQ(d[0], 0xFF);
        EXPECT_EQ(d[1], 0xD8);
    }
    EXPECT_EQ(rc(c.transact(0x100A, {1})), kNoThumbnail);
}

// Kept values in the table's layout, standard descriptors, checked sets with DevicePropChanged, and the
// release control and InitiateCapture taking pictures that the event channel announces.
TEST(EmulatorProperties, KeptValuesChecksAndPictures) {
    emu::CameraConfig cfg;
    cfg.keepProperties = true;
    Session s(cfg);
    ASSERT_TRUE(s.ok);
    RawClient& c = *s.cmd;
    Bytes d;
    ASSERT_EQ(rc(c.transact(0x1014, {0x500F}, &d)), emu::kRespOk);
    // code, type u16, read-write, factory 400, current 400, enumeration of 7
    const Bytes head = {0x0F, 0x50, 0x04, 0x00, 0x01, 0x90, 0x01, 0x90, 0x01, 0x02, 0x07, 0x00};
    ASSERT_EQ(d.size(), head.size() + 14);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), head);

    ASSERT_EQ(rc(transactOut(c, 0x1016, {0x500F}, {0x20, 0x03})), emu::kRespOk);  // 800
    auto e = nextEvent(*s.evt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, 0x4006);
    EXPECT_EQ(e->second, std::vector<uint32_t>{0x500F});
    for (uint16_t read : {0x1015, 0x9209, 0x9251}) {
        d.clear();
        ASSERT_EQ(rc(c.transact(read, {0x500F}, &d)), emu::kRespOk);
        EXPECT_EQ(d, (Bytes{0x20, 0x03})) << std::hex << read;
    }
    const Bytes owner = {3, 'T', 0, 'S', 0, 0, 0};
    ASSERT_EQ(rc(transactOut(c, 0x9205, {0xD201}, owner)), emu::kRespOk);
    EXPECT_EQ(s.cam.propertyValue(0xD201), owner);

    struct Rejected {
        uint16_t code;
        uint32_t property;
        Bytes value;
        uint16_t answer;
    } rejected[] = {
        {0x1016, 0x500F, {0x21, 0x03}, kInvalidPropValue},  // 801: not a choice
        {0x9205, 0x500F, {0x20}, kInvalidPropValue},        // one byte of a u16
        {0x9205, 0x5010, {0xB9, 0x0B}, kInvalidPropValue},  // 3001: out of the range
        {0x9205, 0xD201, {3, 'T', 0}, kInvalidPropValue},   // string cut short
        {0x1016, 0x5001, {50}, emu::kRespAccessDenied},     // read-only
        {0x9205, 0x1234, {0}, kPropNotSupported},          {0x9207, 0xD2C1, {2, 0}, kInvalidPropValue},
    };
    for (const Rejected& r : rejected)
        EXPECT_EQ(rc(transactOut(c, r.code, {r.property}, r.value)), r.answer) << std::hex << r.property;
    EXPECT_EQ(rc(c.transact(0x1015, {0x1234})), kPropNotSupported);
    EXPECT_EQ(s.cam.propertyValue(0x500F), (Bytes{0x20, 0x03}));

    // The release control: DevicePropChanged, then ObjectAdded of the new picture, which is also the
    // captured image.
    e = nextEvent(*s.evt);  // the owner name's change
    ASSERT_TRUE(e);
    EXPECT_EQ(e->second, std::vector<uint32_t>{0xD201});
    ASSERT_EQ(rc(transactOut(c, 0x9207, {0xD2C1}, {1, 0})), emu::kRespOk);
    e = nextEvent(*s.evt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, 0x4006);
    EXPECT_EQ(e->second, std::vector<uint32_t>{0xD2C1});
    e = nextEvent(*s.evt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, 0x4002);
    ASSERT_EQ(e->second.size(), 1u);
    const uint32_t released = e->second[0];
    EXPECT_EQ(s.cam.objectHandles(), std::vector<uint32_t>{released});
    d.clear();
    ASSERT_EQ(rc(c.transact(0x1008, {emu::kHandleCapturedImage}, &d)), emu::kRespOk);
    EXPECT_EQ(ptpString(d, 52), u"DSC00001.JPG");

    // InitiateCapture: ObjectAdded, then CaptureComplete with the capture's transaction id.
    const uint32_t tid = c.nextTid_;
    ASSERT_EQ(rc(c.transact(0x100E, {0, 0})), emu::kRespOk);
    e = nextEvent(*s.evt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, 0x4002);
    EXPECT_EQ(e->second, std::vector<uint32_t>{released + 1});
    auto complete = s.evt->read();
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->code(), 0x400D);
    EXPECT_EQ(complete->u32(10), tid);

    // Two pictures counted; the free space the property gives is the storage's.
    d.clear();
    ASSERT_EQ(rc(c.transact(0x9209, {0xD202}, &d)), emu::kRespOk);
    EXPECT_EQ(d, (Bytes{0xB2, 0x04, 0, 0}));  // 1202
    Bytes info, free;
    ASSERT_EQ(rc(c.transact(0x1005, {emu::kStorageId}, &info)), emu::kRespOk);
    ASSERT_EQ(rc(c.transact(0x1015, {0xD203}, &free)), emu::kRespOk);
    ASSERT_EQ(free.size(), 8u);
    EXPECT_EQ(emu::getU64(free.data()), emu::getU64(info.data() + 14));
    EXPECT_LT(emu::getU64(free.data()), 32000000000ull);
}

// Without kept properties the camera is a plain responder for sets of any code and data.
TEST(EmulatorProperties, PlainResponderUnlessKept) {
    Session s;
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(rc(transactOut(*s.cmd, 0x9205, {7}, Bytes(3000, 1))), emu::kRespOk);
    EXPECT_EQ(rc(transactOut(*s.cmd, 0x1016, {0x500F}, {1})), emu::kRespOk);
    EXPECT_EQ(s.cam.propertyValue(0x500F), (Bytes{0x90, 0x01}));
}

// The description file is there before any session (the connect modes read it first); the rest waits
// for the session.
TEST(EmulatorSession, DescriptionFileBeforeASession) {
    Session s(emu::CameraConfig{}, false);
    ASSERT_TRUE(s.ok);
    emu::DescriptionDocs docs;
    Bytes d;
    ASSERT_EQ(rc(s.cmd->transact(0x923A, {2}, &d)), emu::kRespOk);
    EXPECT_EQ(std::string(d.begin(), d.end()), docs.imagingXml());
    d.clear();
    ASSERT_EQ(rc(s.cmd->transact(0x923A, {1}, &d)), emu::kRespOk);
    EXPECT_NE(std::string(d.begin(), d.end()).find("<modelName>ZRDA-2</modelName>"), std::string::npos);
    EXPECT_EQ(rc(s.cmd->transact(0x923A, {3})), emu::kRespInvalidParameter);
    EXPECT_EQ(rc(s.cmd->transact(0x1004, {})), emu::kRespSessionNotOpen);
}

TEST(EmulatorEvents, Schedules) {
    Session s;
    ASSERT_TRUE(s.ok);
    s.cam.scheduleEvents(0xC201, {7, 8}, 20, 3);
    for (int i = 0; i < 3; ++i) {
        auto e = nextEvent(*s.evt);
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->first, 0xC201);
        EXPECT_EQ(e->second, (std::vector<uint32_t>{7, 8}));
    }
    s.cam.scheduleProbes(20, 2);
    for (int i = 0; i < 2; ++i) {
        auto p = s.evt->read();
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->type, emu::kProbeRequest);
    }
    s.evt->setTimeout(200);
    EXPECT_FALSE(s.evt->read());  // both schedules ran out
    EXPECT_EQ(s.cam.scheduledSent(), 5u);
}

// A folder's regular files become objects read from the files; subfolders and a missing folder do not.
TEST(EmulatorStorage, FolderOfRealFiles) {
    char dir[] = "/tmp/ts_emu_folder_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string base = dir;
    ::mkdir((base + "/sub").c_str(), 0755);
    FILE* f = std::fopen((base + "/b.jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not really a jpeg", f);
    std::fclose(f);
    f = std::fopen((base + "/a.txt").c_str(), "wb");
    std::fputs("hello", f);
    std::fclose(f);
    const emu::DataSource picture = emu::makePicture(3, 640, 480).content;
    Bytes jpeg(picture.size);
    picture.fill(0, jpeg.data(), jpeg.size());
    f = std::fopen((base + "/c.jpg").c_str(), "wb");
    std::fwrite(jpeg.data(), 1, jpeg.size(), f);
    std::fclose(f);
    std::vector<emu::ObjectEntry> objects;
    std::string error;
    ASSERT_TRUE(emu::loadFolder(base, &objects, &error)) << error;
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].filename, u"a.txt");
    EXPECT_EQ(objects[0].format, emu::kFormatText);
    EXPECT_FALSE(objects[0].thumb);
    EXPECT_EQ(objects[1].format, emu::kFormatExifJpeg);
    EXPECT_TRUE(objects[1].thumb);  // generated: the file does not decode
    EXPECT_EQ(objects[1].width, 0u);
    EXPECT_EQ(objects[1].modificationDate.size(), 15u);
    // A real picture: its size, and a thumbnail scaled from it.
    EXPECT_EQ(objects[2].content.size, jpeg.size());
    EXPECT_EQ(objects[2].width, 640u);
    EXPECT_EQ(objects[2].height, 480u);
    EXPECT_EQ(objects[2].thumbWidth, 160u);
    EXPECT_EQ(objects[2].thumbHeight, 120u);
    ASSERT_TRUE(objects[2].thumb);
    EXPECT_LT(objects[2].thumb->size, jpeg.size());
    Bytes got(5);
    objects[0].content.fill(0, got.data(), got.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    std::system(("rm -rf " + base).c_str());
    EXPECT_FALSE(emu::loadFolder(base, &objects, &error));
    EXPECT_NE(error.find(base), std::string::npos);
}
