// The object operations against the emulated camera: object information by kind and the live-view
// cache, live view with its larger-frame rule, the image-with-information container, the partial read
// with its retries and abort flag, and the camera data that must not drive a copy.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "emulator/ptpip_packets.h"
#include "operations_fixture.h"
#include "ptpip/packets.h"

namespace {

using namespace opstest;

// The count includes the terminating zero, so a name read from the camera compares equal to
// ptpName of the text, not to the text alone.
std::u16string nameOf(const ts::ObjectInfo& info) {
    return std::u16string(info.name, info.name + info.nameLength);
}

// The PTP string of a filename as the camera stores it: the count includes the terminating zero.
std::u16string ptpName(const std::u16string& s) {
    // Appending the character keeps the zero as a real unit of the string; appending a literal of
    // one zero would add nothing, because a C string stops at its first zero.
    return s + u'\0';
}

// Counts the operation requests with this code since the camera's last clearReceived, so a test
// sees how often the connection really asked.
size_t requestsOf(const emu::Camera& camera, uint16_t code) {
    size_t n = 0;
    for (const emu::Packet& p : camera.requests()) n += p.code == code;
    return n;
}

// Adds nothing to the fixture; the separate type gives these tests a suite name of their own.
class ObjectsTest : public OperationsTest {};

TEST_F(ObjectsTest, ObjectInformationAsksForTheHandleOfEachKind) {
    struct Case {
        uint32_t kind;
        uint32_t handle;
    };
    // The handles do not follow the kind by arithmetic: kinds 1 and 2 give 0xFFFFC001 and
    // 0xFFFFC002, but 3 and 4 give 0xFFFFC004 and 0xFFFFC005. Kind 9 matches none of them, and the
    // request still goes out with handle 0. Each kind appears once, which matters for live view,
    // where a second query would be answered from the cache without a request.
    const Case cases[] = {{1, 0xFFFFC001}, {2, 0xFFFFC002}, {3, 0xFFFFC004}, {4, 0xFFFFC005}, {9, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'0' + c.kind)) + u".DAT";
        // Format, size and name vary with the kind, so a result left from an earlier round cannot
        // pass: kind 2 answers format 0x3002, size 1002 and "F2.DAT".
        camera.setAnswer(0x1008, emu::Answer::withData(emu::buildObjectInfo(
                                     static_cast<uint16_t>(0x3000 + c.kind), 1000 + c.kind, name)));
        // onlyRequest expects exactly one request, so those of the earlier rounds have to go
        // first.
        camera.clearReceived();
        ts::ObjectInfo info;
        EXPECT_EQ(ts::getObjectInfo(conn, c.kind, &info), ts::PTPIP_OK);
        emu::Packet req = onlyRequest();
        EXPECT_EQ(req.code, 0x1008);
        EXPECT_EQ(req.params, std::vector<uint32_t>{c.handle});
        EXPECT_EQ(nameOf(info), ptpName(name));
        // One more zero follows the counted units.
        EXPECT_EQ(info.name[info.nameLength], 0);
        EXPECT_EQ(info.format, 0x3000 + c.kind);
        EXPECT_EQ(info.size, 1000u + c.kind);
    }
}

TEST_F(ObjectsTest, LiveViewInformationIsAskedOnceThenComesFromTheCache) {
    // A failed read leaves the cache empty, so the next query asks again.
    camera.pushAnswer(0x1008, emu::Answer::code(emu::kRespGeneralError));
    ts::ObjectInfo info;
    // An error answer without a dataset gives the image-info error rather than the response error,
    // and a cached size of 0 marks the cache as empty.
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoLiveView, &info), ts::PTPIP_ERR_IMAGE_INFO);
    EXPECT_EQ(conn.liveViewSize, 0u);

    emu::ObjectEntry frame;
    frame.content = emu::DataSource::pattern(4321, 5);
    frame.format = 0x3801;
    frame.filename = u"LV.JPG";
    camera.setObject(0xFFFFC002, frame);
    // Drops the failed query, so the count below starts with the query that fills the cache.
    camera.clearReceived();
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoLiveView, &info), ts::PTPIP_OK);
    EXPECT_EQ(info.size, 4321u);
    EXPECT_EQ(conn.liveViewSize, 4321u);
    EXPECT_EQ(conn.liveViewFormat, 0x3801);

    ts::ObjectInfo cached;
    // A value that the cached answer does not give, so the zero checked below proves that the
    // cache path writes this field.
    cached.nameLength = 99;
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoLiveView, &cached), ts::PTPIP_OK);
    // Still one after two queries: the second was served without the camera. It brings back size
    // and format, but the name is empty.
    EXPECT_EQ(requestsOf(camera, 0x1008), 1u);
    EXPECT_EQ(cached.size, 4321u);
    EXPECT_EQ(cached.format, 0x3801);
    EXPECT_EQ(cached.nameLength, 0u);
    EXPECT_EQ(cached.name[0], 0);

    // Other kinds never use the live-view cache.
    camera.setObject(0xFFFFC001, frame);
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoCapturedImage, &info), ts::PTPIP_OK);
    EXPECT_EQ(requestsOf(camera, 0x1008), 2u);
}

TEST_F(ObjectsTest, ObjectInformationWithoutAUsableDatasetFails) {
    const std::vector<uint8_t> good = emu::buildObjectInfo(0x3801, 77, u"ABC");
    // Count byte 20, but the dataset ends after the three units of the name.
    std::vector<uint8_t> shortName(good.begin(), good.begin() + 53 + 8);
    shortName[52] = 20;
    std::vector<uint8_t> noName(good.begin(), good.begin() + 52);
    std::vector<uint8_t> exact(good.begin(), good.begin() + 53 + 8);  // count 4: "ABC" and its zero
    emu::Answer truncated = emu::Answer::withData(good);
    truncated.announcedTotal = good.size() + 10;  // the data phase ends short of its total

    struct Case {
        const char* name;
        emu::Answer answer;
        ts::PtpipResult result;
    };
    const Case cases[] = {
        {"name count beyond the data", emu::Answer::withData(shortName), ts::PTPIP_ERR_IMAGE_INFO},
        {"no room for the name count", emu::Answer::withData(noName), ts::PTPIP_ERR_IMAGE_INFO},
        {"no data phase", emu::Answer::ok(), ts::PTPIP_ERR_IMAGE_INFO},
        {"error without data", emu::Answer::code(emu::kRespInvalidObjectHandle), ts::PTPIP_ERR_IMAGE_INFO},
        {"data phase cut short", truncated, ts::PTPIP_ERR_IMAGE_INFO},
        {"name ends with the data", emu::Answer::withData(exact), ts::PTPIP_OK},
        {"error with a dataset", emu::Answer::withData(good, emu::kRespGeneralError), ts::PTPIP_ERR_RESPONSE},
    };
    target.mask = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        camera.setAnswer(0x1008, c.answer);
        ts::ObjectInfo info;
        EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoCapturedImage, &info), c.result);
        const size_t failLines = log.countEndingWith("Failed to get image info on ptpip");
        if (c.result == ts::PTPIP_ERR_IMAGE_INFO) {
            EXPECT_EQ(failLines, 1u);
            EXPECT_EQ(info.nameLength, 0u);
        } else {
            EXPECT_EQ(failLines, 0u);
            EXPECT_EQ(nameOf(info), ptpName(u"ABC"));
            EXPECT_EQ(info.size, 77u);
        }
    }
}

TEST_F(ObjectsTest, LiveViewInformationInAnErrorAnswerFillsTheCache) {
    // Any answer that carried a dataset counts, not only an OK one; one cut short does not.
    emu::ObjectEntry frame;
    frame.content = emu::DataSource::pattern(2222, 5);
    frame.format = 0x3801;
    frame.filename = u"LV.JPG";
    camera.setObject(0xFFFFC002, frame);
    // Sixty zero bytes would be long enough for a dataset on their own, since 53 suffice for a
    // name count of 0. The announced total of 70 is what makes the answer unusable.
    emu::Answer cut = emu::Answer::withData(std::vector<uint8_t>(60, 0));
    cut.announcedTotal = 70;
    // A pushed answer is used once and goes ahead of the stored object, so the object's size of
    // 2222 must not show up after either query.
    camera.pushAnswer(0x1008, cut);
    ts::ObjectInfo info;
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoLiveView, &info), ts::PTPIP_ERR_IMAGE_INFO);
    EXPECT_EQ(conn.liveViewSize, 0u);
    // The smallest dataset with a name: 53 fixed bytes and one unit, the terminating zero. The
    // format is at offset 4 and the size at offset 8.
    std::vector<uint8_t> dataset(53 + 2, 0);
    ts::ptpip::writeU16(dataset.data() + 4, 0x3802);
    ts::ptpip::writeU32(dataset.data() + 8, 3333);
    dataset[52] = 1;
    camera.pushAnswer(0x1008, emu::Answer::withData(dataset, emu::kRespGeneralError));
    // The caller gets the response error, but the cache takes the dataset's 3333 and 0x3802 all
    // the same.
    EXPECT_EQ(ts::getObjectInfo(conn, ts::kInfoLiveView, &info), ts::PTPIP_ERR_RESPONSE);
    EXPECT_EQ(conn.liveViewSize, 3333u);
    EXPECT_EQ(conn.liveViewFormat, 0x3802);
}

TEST_F(ObjectsTest, ALargerLiveViewFrameRaisesTheCachedSizeOnce) {
    conn.liveViewSize = 100;
    target.mask = 0x5000;
    auto frame = [&](emu::Answer answer, std::vector<uint8_t>* got, long long* ms = nullptr) {
        camera.setAnswer(0x1009, std::move(answer));
        log.clear();
        uint8_t* block = nullptr;
        uint64_t size = 0;
        auto t0 = std::chrono::steady_clock::now();
        ts::PtpipResult r = ts::getLiveView(conn, &block, &size);
        if (ms != nullptr) {
            *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
        }
        got->assign(block, block + (block != nullptr ? size : 0));
        ts::releaseData(block);
        return r;
    };
    auto lines = [&] { return log.countContaining("get liveview transaction"); };
    std::vector<uint8_t> got;

    const std::vector<uint8_t> big = pattern(150, 1);
    EXPECT_EQ(frame(emu::Answer::withData(big), &got), ts::PTPIP_LIVEVIEW_LARGER_FRAME);
    EXPECT_EQ(got, big);  // the frame still reaches the caller
    EXPECT_EQ(conn.liveViewSize, 150u);
    EXPECT_EQ(lines(), 0u);
    EXPECT_EQ(onlyRequest().params, std::vector<uint32_t>{0xFFFFC002});

    EXPECT_EQ(frame(emu::Answer::withData(pattern(150, 2)), &got), ts::PTPIP_OK);
    EXPECT_EQ(got, pattern(150, 2));
    EXPECT_EQ(frame(emu::Answer::withData(pattern(120, 3)), &got), ts::PTPIP_OK);
    EXPECT_EQ(conn.liveViewSize, 150u);
    const uint32_t tid = conn.transactionCounter();
    EXPECT_EQ(log.countEndingWith(format("get liveview transaction = [%d]: retcode. [0x0].", tid)), 1u);

    // A failed frame no larger than the cache: its log line, and the caller is held back 50 ms.
    long long ms = 0;
    EXPECT_EQ(frame(emu::Answer::withData(pattern(140, 4), emu::kRespGeneralError), &got, &ms),
              ts::PTPIP_ERR_RESPONSE);
    EXPECT_EQ(conn.liveViewSize, 150u);
    EXPECT_GE(ms, 50);
    EXPECT_EQ(log.countEndingWith(format("get liveview transaction = [%d]: retcode. [0xfffffffd].",
                                         conn.transactionCounter())),
              1u);
    // A failed frame larger than the cache raises it all the same.
    EXPECT_EQ(frame(emu::Answer::withData(pattern(400, 4), emu::kRespGeneralError), &got),
              ts::PTPIP_LIVEVIEW_LARGER_FRAME);
    EXPECT_EQ(conn.liveViewSize, 400u);

    // With nothing cached, the first frame is always the larger one.
    conn.liveViewSize = 0;
    EXPECT_EQ(frame(emu::Answer::withData(pattern(10, 5)), &got), ts::PTPIP_LIVEVIEW_LARGER_FRAME);
    EXPECT_EQ(conn.liveViewSize, 10u);
}

// Builds the image container: three 32-bit words for the image offset, the image size and the
// information offset, then the body. Both offsets count from the container's start, so the body
// begins at 12. The values are written unchecked, which lets a test describe ranges that do not
// fit.
std::vector<uint8_t> container(uint32_t imageAt, uint32_t imageBytes, uint32_t infoAt,
                               const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    emu::putU32(b, imageAt);
    emu::putU32(b, imageBytes);
    emu::putU32(b, infoAt);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST_F(ObjectsTest, ImageWithInformationGrowsTheCallersBlock) {
    const std::vector<uint8_t> image = pattern(70000, 9);
    camera.setAnswer(0x1009, emu::Answer::withData(emu::buildImageWithInfo(image, 0x3801, u"DSC01234.JPG")));
    // The block must come from malloc, as the call may replace it with a larger one and the test
    // releases the result with free. Four bytes cannot hold the 70000-byte image, so the block has
    // to grow.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(4));
    uint32_t imageSize = 0;
    ts::ObjectInfo info;
    EXPECT_EQ(ts::getImageAndInfo(conn, &block, &imageSize, &info), ts::PTPIP_OK);
    EXPECT_EQ(onlyRequest().params, std::vector<uint32_t>{0xFFFFC003});
    // Asserted first, because the memcmp below reads image.size() bytes from the returned block.
    ASSERT_EQ(imageSize, image.size());
    EXPECT_EQ(std::memcmp(block, image.data(), image.size()), 0);
    EXPECT_EQ(nameOf(info), ptpName(u"DSC01234.JPG"));
    EXPECT_EQ(info.format, 0x3801);
    std::free(block);

    // The information may come before the image, and the caller may start without a block.
    const std::vector<uint8_t> info2 = emu::buildObjectInfo(0x3000, 3, u"A.RAW");
    std::vector<uint8_t> body = info2;
    body.insert(body.end(), {0xA1, 0xA2, 0xA3});
    // The information sits at 12, right after the header, and the three image bytes follow it at
    // 12 plus its size.
    camera.setAnswer(0x1009,
                     emu::Answer::withData(container(12 + static_cast<uint32_t>(info2.size()), 3, 12, body)));
    block = nullptr;
    EXPECT_EQ(ts::getImageAndInfo(conn, &block, &imageSize, &info), ts::PTPIP_OK);
    ASSERT_EQ(imageSize, 3u);
    EXPECT_EQ(block[0], 0xA1);
    EXPECT_EQ(block[2], 0xA3);
    EXPECT_EQ(info.format, 0x3000);
    std::free(block);
}

TEST_F(ObjectsTest, AContainerThatDoesNotFitItsDataIsRefusedBeforeAnyCopy) {
    const std::vector<uint8_t> image = pattern(100, 1);
    const std::vector<uint8_t> info = emu::buildObjectInfo(0x3801, 100, u"X.JPG");
    std::vector<uint8_t> body = image;
    body.insert(body.end(), info.begin(), info.end());
    // The valid layout has the header in bytes 0 to 11, the image in 12 to 111 and the information
    // from 112 up to total.
    const uint32_t total = 12 + static_cast<uint32_t>(body.size());
    const uint32_t infoAt = 12 + 100;
    std::vector<uint8_t> longName = container(12, 100, infoAt, body);
    // The count byte is 52 into the information, at 112 + 52 = 164, and 200 units would need 400
    // bytes after it.
    longName[infoAt + 52] = 200;  // the name count runs past the end

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The wrap case needs a sum wider than 32 bits: 0xFFFFFFF0 + 0x20 wraps to 0x10, which would
    // pass as an end inside the data. With the information at total - 40, just 40 of its 53 fixed
    // bytes are there.
    const Case cases[] = {
        {"shorter than its header", {12, 0, 0, 0, 1, 0, 0, 0}},
        {"image starts past the data", container(total + 1, 1, infoAt, body)},
        {"image runs past the data", container(12, total, infoAt, body)},
        {"image offset and size wrap", container(0xFFFFFFF0u, 0x20, infoAt, body)},
        {"information starts past the data", container(12, 100, total + 4, body)},
        {"information shorter than its fields", container(12, 100, total - 40, body)},
        {"filename count past the data", longName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.setAnswer(0x1009, emu::Answer::withData(c.bytes));
        uint8_t* block = static_cast<uint8_t*>(std::malloc(16));
        // Known contents, a saved pointer and a marker size: after a refusal the caller must still
        // hold the same block and the size must still be 0xDEAD, so the call has to validate
        // before it writes or reallocates.
        std::memset(block, 0x5A, 16);
        uint8_t* const before = block;
        uint32_t imageSize = 0xDEAD;
        ts::ObjectInfo got;
        EXPECT_EQ(ts::getImageAndInfo(conn, &block, &imageSize, &got), ts::PTPIP_ERR_NO_IMAGE_DATA);
        EXPECT_EQ(block, before);
        EXPECT_EQ(block[15], 0x5A);
        EXPECT_EQ(imageSize, 0xDEADu);
        std::free(block);
    }

    // No data at all, or a data phase that broke off.
    emu::Answer truncated = emu::Answer::withData(emu::buildImageWithInfo(image, 0x3801, u"X.JPG"));
    truncated.announcedTotal = 5000;
    for (const emu::Answer& a : {emu::Answer::ok(), truncated}) {
        camera.setAnswer(0x1009, a);
        uint8_t* block = nullptr;
        uint32_t imageSize = 0;
        // No object information is asked for here. The block starts null and stays null, so the
        // failed call leaves nothing to free.
        EXPECT_EQ(ts::getImageAndInfo(conn, &block, &imageSize, nullptr), ts::PTPIP_ERR_NO_IMAGE_DATA);
        EXPECT_EQ(block, nullptr);
    }
}

class PartialReadTest : public OperationsTest {
  protected:
    // The base has to run first, because it starts the camera and opens the session. The object's
    // bytes follow patternByte with seed 7, so a byte that was read can be checked against its
    // offset in the object.
    void SetUp() override {
        OperationsTest::SetUp();
        emu::ObjectEntry image;
        image.content = emu::DataSource::pattern(100000, 7);
        camera.setObject(0xFFFFC001, image);
    }
    // A data phase that ends short of its announced total: the transport reports broken data.
    static emu::Answer broken() {
        emu::Answer a = emu::Answer::withData(pattern(10, 0));
        a.announcedTotal = 20;
        return a;
    }
};

TEST_F(PartialReadTest, CopiesTheRequestedRange) {
    // Sixteen bytes longer than the request and filled with 0xEE, so a write just past the 48
    // asked for shows at index 48.
    std::vector<uint8_t> buffer(64, 0xEE);
    uint64_t received = 0;
    EXPECT_EQ(ts::getPartialObject(conn, 5000, 48, buffer.data(), &received), ts::PTPIP_OK);
    EXPECT_EQ(onlyRequest().params, (std::vector<uint32_t>{0xFFFFC001, 5000, 48}));
    ASSERT_EQ(received, 48u);
    for (size_t i = 0; i < 48; ++i) ASSERT_EQ(buffer[i], emu::patternByte(7, 5000 + i)) << i;
    EXPECT_EQ(buffer[48], 0xEE);
}

TEST_F(PartialReadTest, AReplyLongerThanAskedIsNotCopied) {
    // 60 bytes answer a request for 50. The buffer could hold all 60, so the refusal comes from
    // the requested size, and not even the first 50 are copied.
    camera.setAnswer(0x101B, emu::Answer::withData(pattern(60, 3)));
    std::vector<uint8_t> buffer(64, 0xEE);
    // Starts at 99 to show that the call sets the count to 0 on failure.
    uint64_t received = 99;
    EXPECT_EQ(ts::getPartialObject(conn, 0, 50, buffer.data(), &received), ts::PTPIP_ERR_DATA);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(requestsOf(camera, 0x101B), 1u);  // not a transport failure: no retry
}

TEST_F(PartialReadTest, BrokenPhasesAreRetriedTenTimes) {
    // A set answer repeats for as long as it stands, so each attempt fails. The ten requests
    // counted below include the first attempt.
    camera.setAnswer(0x101B, broken());
    std::vector<uint8_t> buffer(32);
    uint64_t received = 0;
    EXPECT_EQ(ts::getPartialObject(conn, 0, 32, buffer.data(), &received), ts::PTPIP_ERR_DATA);
    EXPECT_EQ(requestsOf(camera, 0x101B), 10u);
    EXPECT_EQ(received, 0u);

    // Two failures, then the object: the third attempt delivers.
    camera.clearScript(0x101B);
    camera.clearReceived();
    // Pushed answers are used one at a time; once both are gone, the request reaches the object
    // from SetUp.
    camera.pushAnswer(0x101B, broken());
    camera.pushAnswer(0x101B, broken());
    EXPECT_EQ(ts::getPartialObject(conn, 10, 32, buffer.data(), &received), ts::PTPIP_OK);
    EXPECT_EQ(requestsOf(camera, 0x101B), 3u);
    EXPECT_EQ(received, 32u);
    EXPECT_EQ(buffer[0], emu::patternByte(7, 10));

    // Any other failure ends the read at once.
    camera.clearReceived();
    // The camera refuses with a complete response and no broken transfer, so the read returns that
    // result after one request.
    camera.setAnswer(0x101B, emu::Answer::code(emu::kRespAccessDenied));
    EXPECT_EQ(ts::getPartialObject(conn, 0, 32, buffer.data(), &received), ts::PTPIP_ERR_ACCESS_DENIED);
    EXPECT_EQ(requestsOf(camera, 0x101B), 1u);
}

TEST_F(PartialReadTest, TenTimeoutsGiveTheLastResult) {
    // Short waits keep ten silent attempts quick; TearDown resets the timings for the next test.
    ts::ptpipTiming().selectSliceMs = 5;
    ts::operationTiming().transactionMs = 0;
    emu::Answer silent;
    silent.silent = true;
    camera.setAnswer(0x101B, silent);
    std::vector<uint8_t> buffer(32);
    uint64_t received = 0;
    // Running out of attempts returns the timeout's own result, whereas a raised abort flag turns
    // the same silence into PTPIP_ERR_DATA.
    EXPECT_EQ(ts::getPartialObject(conn, 0, 32, buffer.data(), &received), ts::PTPIP_ERR_CANCELLED);
    EXPECT_EQ(requestsOf(camera, 0x101B), 10u);
}

TEST_F(PartialReadTest, TheAbortFlagEndsTheRetriesAtTheNextFailure) {
    ts::ptpipTiming().selectSliceMs = 5;
    ts::operationTiming().transactionMs = 0;
    emu::Answer silent;
    silent.silent = true;
    camera.setAnswer(0x101B, silent);
    std::vector<uint8_t> buffer(32);
    uint64_t received = 0;

    // Raised before the read: the first failure ends it, and the flag is spent.
    conn.partialReadAbort() = true;
    EXPECT_EQ(ts::getPartialObject(conn, 0, 32, buffer.data(), &received), ts::PTPIP_ERR_DATA);
    EXPECT_EQ(requestsOf(camera, 0x101B), 1u);
    EXPECT_FALSE(conn.partialReadAbort());

    // Raised while the third attempt waits.
    camera.clearReceived();
    // The read blocks this thread, so a second one watches the camera's requests and raises the
    // flag once the third has arrived. The clearReceived above makes that count start from zero.
    std::thread raiser([&] {
        camera.waitReceived([](const std::vector<emu::Packet>& ps) {
            size_t n = 0;
            for (const emu::Packet& p : ps) n += p.type == emu::kOperationRequest && p.code == 0x101B;
            return n >= 3;
        });
        conn.partialReadAbort() = true;
    });
    EXPECT_EQ(ts::getPartialObject(conn, 0, 32, buffer.data(), &received), ts::PTPIP_ERR_DATA);
    // Joined before the checks, so the flag cannot be raised after they look at it.
    raiser.join();
    // The flag may go up just after the third failure was handled; then a fourth attempt runs and
    // its failure ends the read. Hence three or four requests.
    EXPECT_GE(requestsOf(camera, 0x101B), 3u);
    EXPECT_LE(requestsOf(camera, 0x101B), 4u);
    EXPECT_FALSE(conn.partialReadAbort());
}

TEST_F(ObjectsTest, LargeObjectsArriveWholeThroughManyPackets) {
    emu::ObjectEntry image;
    image.content = emu::DataSource::pattern(6u << 20, 11);
    camera.setObject(0xFFFFC001, image);
    // Spreads the 6 MiB over nine data packets and an end packet with 1000 bytes, in segments of
    // 65000, so segment ends fall inside packets.
    emu::DataLayout layout;
    layout.dataPackets = 9;
    layout.endDataBytes = 1000;
    layout.segmentSize = 65000;
    emu::Answer answer;
    answer.data = image.content;
    answer.layout = layout;
    camera.setAnswer(0x1009, answer);
    ts::PtpData block;
    uint64_t size = 0;
    ASSERT_EQ(ts::getImage(conn, block.out(), &size), ts::PTPIP_OK);
    ASSERT_EQ(size, 6u << 20);
    // Samples about 1500 bytes instead of six million. The stride of 4093 is not a power of two,
    // so the samples drift across such boundaries, and it misses the last byte, which gets its own
    // check.
    for (uint64_t i = 0; i < size; i += 4093) ASSERT_EQ(block.get()[i], emu::patternByte(11, i)) << i;
    EXPECT_EQ(block.get()[size - 1], emu::patternByte(11, size - 1));
}

}  // namespace
