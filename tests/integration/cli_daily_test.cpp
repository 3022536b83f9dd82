// tsptp for daily use against a scripted camera: listing storages and objects, downloads by handle and
// of everything, capture, settings by name, JSON output, the rules of the output file and the initiator
// GUID that stays the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "integration/cli_fixture.h"
#include "facts/property_table.h"

namespace {

using namespace cli;

// Appends the low bytes of v, least significant first: le(out, 0xDC07, 2) adds 07 DC. The count
// must stay at 8 or below, since a shift by 64 or more is undefined for a 64-bit value.
void le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Uses the property table's own string encoder, the one keepProperties stores text values with, so
// names and dates in the fake datasets share that layout.
void ptpString(std::vector<uint8_t>& out, const std::u16string& s) {
    std::vector<uint8_t> enc = tsprop::encodeString(s);
    out.insert(out.end(), enc.begin(), enc.end());
}

// A 4-byte count comes first, then each value in 4 bytes. An empty list gives four zero bytes,
// which is how the handle query answers while no object exists.
std::vector<uint8_t> u32Array(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> out;
    le(out, values.size(), 4);
    for (uint32_t v : values) le(out, v, 4);
    return out;
}

// The pattern i * 13 repeats after 256 bytes; the i / 251 term shifts it slowly, so blocks at
// different offsets differ. The byte at 65536 is seed + 5 while the one at 0 is seed, so a chunk
// written to the wrong place breaks the comparison.
std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + i / 251);
    return b;
}

// The tests fill this by position, so the order of the fields matters. The reported size is taken
// from bytes, which keeps the listing and the contents in agreement.
struct FakeObject {
    uint32_t handle;
    std::u16string name;
    std::vector<uint8_t> bytes;
    // tsptp prints this default as 2026-12-23 10:11:12. An object given an empty date instead is
    // listed with "-".
    std::u16string date = u"20261223T101112";
};

// Scripts the camera's storage operations on top of CliTest. The handlers capture this and read
// objects_ when a request comes, so objects added later show up in the next answer. The handlers
// are set through camera_, so startCamera comes before serveObjects.
class CliDaily : public CliTest {
  protected:
    // Printed as 0x00010001 in the text listing and as 65537 in the JSON.
    static constexpr uint32_t kStorage = 0x00010001;

    // Storage, handles, property lists and contents bodies of these objects; more can be added later.
    void serveObjects(std::vector<FakeObject> objects) {
        {
            // The inner scope releases mutex_ once the list is replaced, so the lock is not held
            // during the calls on camera_ below.
            std::lock_guard<std::mutex> lock(mutex_);
            objects_ = std::move(objects);
        }
        // A fixed answer with one entry: 01 00 00 00, then 01 00 01 00. The listing test later
        // swaps it for a malformed one.
        camera_->setAnswer(0x1004, emu::Answer::withData(u32Array({kStorage})));
        camera_->setHandler(0x1007, [this](const emu::Request& r, const std::vector<uint8_t>&) {
            // Accepts the one storage or 0xFFFFFFFF and answers 0x2008 to any other id. The
            // remaining parameters are not looked at here; the listing test checks them instead.
            if (r.param(0) != kStorage && r.param(0) != 0xFFFFFFFF) return emu::Answer::code(0x2008);
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<uint32_t> handles;
            for (const FakeObject& o : objects_) handles.push_back(o.handle);
            return emu::Answer::withData(u32Array(handles));
        });
        camera_->setHandler(0x9805, [this](const emu::Request& r, const std::vector<uint8_t>&) {
            // find locks mutex_ itself and std::mutex is not recursive, so this handler must not
            // hold the lock when it calls it.
            const FakeObject* o = find(r.param(0));
            if (!o) return emu::Answer::code(emu::kRespInvalidObjectHandle);
            std::vector<uint8_t> d;
            // The number of entries, which must match the four written below. Each entry is the
            // object handle, a 2-byte property code, a 2-byte type and the value; the type decides
            // the width: 0xFFFF comes before a string, 0x0008 before 8 bytes and 0x0004 before 2
            // bytes.
            le(d, 4, 4);
            le(d, o->handle, 4), le(d, 0xDC07, 2), le(d, 0xFFFF, 2), ptpString(d, o->name);
            le(d, o->handle, 4), le(d, 0xDC04, 2), le(d, 0x0008, 2), le(d, o->bytes.size(), 8);
            le(d, o->handle, 4), le(d, 0xDC09, 2), le(d, 0xFFFF, 2), ptpString(d, o->date);
            le(d, o->handle, 4), le(d, 0xDC02, 2), le(d, 0x0004, 2), le(d, 0x3801, 2);
            return emu::Answer::withData(d);
        });
        // The contents list in pages of two entries, as a camera may cut it.
        camera_->setHandler(0x923C, [this](const emu::Request& r, const std::vector<uint8_t>&) {
            // Checked before any parameter, so the operation looks wholly unsupported. tsptp then
            // has to fall back to the handle list and one property list for each object.
            if (contentsListRefused_) return emu::Answer::code(emu::kRespOperationNotSupported);
            if (r.param(0) != kStorage) return emu::Answer::code(0x2008);
            std::lock_guard<std::mutex> lock(mutex_);
            // The inner min keeps the unsigned subtraction from wrapping when first lies past the
            // end. With 3 objects, first = 0 gives n = 2, first = 2 gives n = 1, and first = 5
            // gives n = 0, an empty page.
            const size_t first = r.param(3),
                         n = std::min<size_t>(2, objects_.size() - std::min(first, objects_.size()));
            std::vector<uint8_t> d;
            // The total comes ahead of the page's own count. For 3 objects the pages begin with 3,
            // 2 and then 3, 1, which lets the reader see that entries are still to come.
            le(d, objects_.size(), 4);
            le(d, n, 4);
            for (size_t i = first; i < first + n; ++i) {
                const FakeObject& o = objects_[i];
                le(d, o.handle, 4), le(d, 0x3801, 2), le(d, o.bytes.size(), 8);
                ptpString(d, o.name), ptpString(d, o.date);
            }
            return emu::Answer::withData(d);
        });
        camera_->setHandler(0x9211, [this](const emu::Request& r, const std::vector<uint8_t>&) {
            const FakeObject* o = find(r.param(0));
            if (!o) return emu::Answer::code(emu::kRespInvalidObjectHandle);
            // The offset arrives as two 32-bit halves. The cast has to come before the shift,
            // because shifting a 32-bit value by 32 is undefined.
            const uint64_t offset = r.param(1) | static_cast<uint64_t>(r.param(2)) << 32;
            // Both ends are clamped to the object. For 250000 bytes, a read of 65536 at 196608
            // returns the last 53392, and an offset past the end returns no bytes instead of an
            // iterator out of range.
            const uint64_t from = std::min<uint64_t>(offset, o->bytes.size());
            const uint64_t to = std::min<uint64_t>(from + r.param(3), o->bytes.size());
            return emu::Answer::withData(std::vector<uint8_t>(o->bytes.begin() + static_cast<long>(from),
                                                              o->bytes.begin() + static_cast<long>(to)));
        });
    }
    // Takes mutex_ itself, so it can be called from a handler that does not hold the lock, as the
    // capture test does. The new object goes last in the listing.
    void addObject(FakeObject o) {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.push_back(std::move(o));
    }
    // Locks mutex_, so the caller must not hold it. An unknown handle gives nullptr, which the
    // handlers turn into the invalid-handle response.
    const FakeObject* find(uint32_t handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const FakeObject& o : objects_)
            if (o.handle == handle) return &o;
        return nullptr;
    }
    // The connection arguments come first and the extra ones after them, so for config the words
    // list, get or set follow the camera's address.
    std::vector<std::string> args(const std::string& verb, std::vector<std::string> more) const {
        std::vector<std::string> a = connectArgs(verb);
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Adds up the comparisons as 0 or 1. The listing test calls clearReceived before each run so
    // that the counts belong to that run alone.
    size_t requestsOf(uint16_t code) const {
        size_t n = 0;
        for (const emu::Packet& p : camera_->requests()) n += p.code == code;
        return n;
    }

    // Guards objects_ and, in CliConfig, values_ as well. It is not recursive, and find, addObject
    // and value each take it.
    std::mutex mutex_;
    std::vector<FakeObject> objects_;
    // Atomic because the test flips it and the handler reads it without taking mutex_.
    std::atomic<bool> contentsListRefused_{false};
};

// The same three objects must print the same table by either route, so the text checks sit inside
// the loop and only the request counts depend on the route.
TEST_F(CliDaily, ListShowsStoragesAndObjectsAsTextAndJson) {
    startCamera();
    serveObjects({{1, u"DSC00001.JPG", bytesOf(1500, 1)},
                  {2, u"MOV00002.MP4", bytesOf(70000, 2)},
                  {3, u"DSC00003.JPG", bytesOf(9, 3), u""}});
    // The contents list (in pages), then a camera that refuses it and is asked object by object.
    for (bool refused : {false, true}) {
        contentsListRefused_ = refused;
        camera_->clearReceived();
        Outcome r = runTsptp(args("list", {}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "storage 0x00010001: 3 objects\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  HANDLE      NAME          SIZE   DATE\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  0x00000001  DSC00001.JPG  1500   2026-12-23 10:11:12\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  0x00000002  MOV00002.MP4  70000  2026-12-23 10:11:12\n")) << r.out;
        // The third object has an empty date, which prints as "-" instead of a blank or a made-up
        // time.
        EXPECT_TRUE(contains(r.out, "  0x00000003  DSC00003.JPG  9      -\n")) << r.out;
        // Three objects in pages of two take two requests. When the first request is refused it is
        // not repeated, and three property lists follow, one for each object.
        EXPECT_EQ(requestsOf(0x923C), refused ? 1u : 2u) << refused;
        EXPECT_EQ(requestsOf(0x9805), refused ? 3u : 0u) << refused;
        if (refused) {
            // The handles were asked for every object of the storage.
            for (const emu::Packet& p : camera_->requests()) {
                if (p.code == 0x1007) {
                    EXPECT_EQ(p.params, (std::vector<uint32_t>{kStorage, 0, 0}));
                }
            }
        }
    }

    // contentsListRefused_ is still true from the last pass of the loop, so this JSON is built
    // from the property lists; the format 0x3801 comes from their 0xDC02 entry.
    Outcome j = runTsptp(args("list", {"--json"}));
    ASSERT_EQ(j.status, 0) << j.err;
    // A single newline means that the whole document is on one line, so a script can read it as
    // one record.
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
    EXPECT_TRUE(contains(j.out,
                         "{\"storages\":[{\"id\":65537,\"objects\":[{\"handle\":1,\"name\":\"DSC00001.JPG\","
                         "\"size\":1500,\"date\":\"2026-12-23 10:11:12\",\"format\":\"0x3801\"}"))
        << j.out;

    // A storage list that claims more than it holds is refused, not read past its end.
    camera_->setAnswer(0x1004, emu::Answer::withData({0xFF, 0xFF, 0, 0, 1, 0, 1, 0}));
    // The count now reads 65535 while only one 4-byte entry follows it.
    Outcome bad = runTsptp(args("list", {}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "storage list is malformed")) << bad.err;
}

// Follows one set of objects through a chunked download, standard output, a full download, a
// second full download and an unknown handle. The later steps rely on the files the earlier ones
// left in dir.
TEST_F(CliDaily, GetByHandleAllAndToStandardOutput) {
    startCamera();
    // The first object is longer than three chunks of 65536 bytes, so it takes several reads. The
    // three sizes and seeds differ, so a mix-up between the objects shows.
    const std::vector<uint8_t> a = bytesOf(250000, 3), b = bytesOf(10, 4), c = bytesOf(5000, 5);
    // Names from the camera cannot leave the folder or clash.
    serveObjects({{7, u"A.JPG", a}, {8, u"../../escape.txt", b}, {9, u"A.JPG", c}});
    const std::string dir = tempDir();

    const std::string one = dir + "/one.jpg";
    Outcome r = runTsptp(args("get", {"--object", "7", "--out", one, "--chunk", "65536"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(one, &got));
    EXPECT_EQ(got, a);
    EXPECT_TRUE(contains(r.out, "saved " + one + ": 250000 bytes")) << r.out;
    // Contents body reads in order: handle, offset low and high halves, size.
    uint64_t next = 0;
    // next is where the previous read ended, so a gap, an overlap or a read out of order fails the
    // offset check.
    for (const emu::Packet& p : camera_->requests()) {
        if (p.code != 0x9211) continue;
        EXPECT_EQ(p.params.at(0), 7u);
        EXPECT_EQ(p.params.at(1), next);
        // The high half of the offset stays 0 because the object is far smaller than 4 GiB.
        EXPECT_EQ(p.params.at(2), 0u);
        next += p.params.at(3);
    }
    // The requested sizes must add up to exactly 250000. A last read that asked for a full chunk
    // instead of the remainder would overshoot.
    EXPECT_EQ(next, a.size());

    // Standard output takes the bytes alone; the summary goes to stderr.
    Outcome out = runTsptp(args("get", {"--object", "8", "--out", "-"}));
    ASSERT_EQ(out.status, 0) << out.err;
    // Exact equality, so a single extra character of progress or summary on standard output would
    // fail.
    EXPECT_EQ(out.out, std::string(b.begin(), b.end()));
    EXPECT_TRUE(contains(out.err, "saved standard output: 10 bytes")) << out.err;

    const std::string all = dir + "/all";
    Outcome everything = runTsptp(args("get", {"--all", "--out-dir", all}));
    ASSERT_EQ(everything.status, 0) << everything.err;
    EXPECT_TRUE(contains(everything.out, "3 files written to " + all + ", 0 kept as they were"))
        << everything.out;
    // Handles 7 and 9 share a name: the first keeps it and the second gets its handle, as eight
    // hex digits, before the extension. Handle 8 loses its folder part and keeps only the file
    // name.
    const std::vector<std::pair<std::string, const std::vector<uint8_t>*>> files = {
        {"A.JPG", &a}, {"escape.txt", &b}, {"A-00000009.JPG", &c}};
    for (const auto& [name, want] : files) {
        ASSERT_TRUE(readFile(all + "/" + name, &got)) << name;
        EXPECT_EQ(got, *want) << name;
    }
    struct stat st {};
    // Looks in the folder above the output folder, where a name with ".." in it might have ended
    // up.
    EXPECT_NE(stat((dir + "/escape.txt").c_str(), &st), 0);

    // Again: what is there is kept, the new object is fetched.
    addObject({10, u"NEW.JPG", bytesOf(300, 6)});
    Outcome again = runTsptp(args("get", {"--all", "--out-dir", all, "--json"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "\"kept\":[{\"handle\":7,")) << again.out;
    // The files array opens with handle 10, so none of the three older objects was fetched ahead
    // of the new one.
    EXPECT_TRUE(contains(again.out, "\"files\":[{\"handle\":10,\"name\":\"NEW.JPG\",")) << again.out;
    EXPECT_TRUE(readFile(all + "/NEW.JPG", &got));
    EXPECT_EQ(got.size(), 300u);

    // An unknown handle fails with the camera's reason and leaves no file.
    const std::string none = dir + "/none.bin";
    Outcome missing = runTsptp(args("get", {"--object", "99", "--out", none}));
    EXPECT_EQ(missing.status, 1);
    // Handle 99 is reported in hex, as 0x63.
    EXPECT_TRUE(contains(missing.err, "0x00000063")) << missing.err;
    EXPECT_NE(stat(none.c_str(), &st), 0);
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// Each refused target is tried first, then the one replacement that is allowed. The content of
// there.jpg, the FIFO and the link are checked after the refusals, because an error message alone
// does not prove that nothing was touched.
TEST_F(CliDaily, DownloadsReplaceOnlyRegularFilesAndOnlyWithForce) {
    startCamera();
    serveObjects({{1, u"X.JPG", bytesOf(4000, 7)}});
    const std::string dir = tempDir();
    const std::string file = dir + "/there.jpg", fifo = dir + "/fifo", link = dir + "/link";
    {
        // Known content that must survive all the refusals, including the forced one through the
        // link.
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("mine", f);
        std::fclose(f);
    }
    // A blocking open for writing on a FIFO waits until a reader appears, so a tool that opened
    // this path before checking its type would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link points at a regular file, so a check that followed it would see nothing wrong and
    // --force would go through. Only a look at the link itself gives the expected refusal.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    // extra holds options added after --out, here --force where even force must not help. reason
    // is the part of the message that tells one refusal from another.
    struct Case {
        std::string out;
        std::vector<std::string> extra;
        const char* reason;
    } cases[] = {
        {dir, {}, "is a folder"},
        {dir + "/", {}, "is a folder"},
        {file, {}, "exists; --force replaces it"},
        {fifo, {"--force"}, "is not a regular file"},
        {link, {"--force"}, "is a symbolic link"},
        {dir + "/no/such/folder.jpg", {}, "there is no folder"},
    };
    for (const Case& c : cases) {
        // Needed so that receivedCount covers this case alone.
        camera_->clearReceived();
        std::vector<std::string> a = args("get", {"--object", "1", "--out", c.out});
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        Outcome r = runTsptp(a);
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_TRUE(contains(r.err, c.reason)) << c.out << ": " << r.err;
        // Refused before anything was asked of the camera.
        EXPECT_EQ(camera_->receivedCount(), 0u) << c.out;
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(file, &got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "mine");
    struct stat st {};
    // lstat looks at the entry itself; for the link below, stat would report the regular file
    // behind it.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    Outcome forced = runTsptp(args("get", {"--object", "1", "--out", file, "--force"}));
    ASSERT_EQ(forced.status, 0) << forced.err;
    ASSERT_TRUE(readFile(file, &got));
    // bytesOf is deterministic, so the same length and seed give the contents served above.
    EXPECT_EQ(got, bytesOf(4000, 7));
    // Nothing of the download is left beside the file.
    std::string listing;
    // With -A hidden names are listed too, so a temporary file that starts with a dot would show
    // up. ls sorts the names, which is why the expected text has a fixed order.
    std::string cmd = "ls -A '" + dir + "'";
    // If popen fails, listing stays empty and the comparison below fails, so the check cannot be
    // skipped unnoticed.
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) listing += buf;
        pclose(p);
    }
    EXPECT_EQ(listing, "fifo\nlink\nthere.jpg\n");
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// Three cameras in turn: one that announces a real object, one that announces only the
// captured-image handle, and one that stays silent. Each setHandler for 0x9207 replaces the
// behaviour of the one before.
TEST_F(CliDaily, CaptureReleasesWaitsForTheNewObjectAndDownloadsIt) {
    startCamera();
    // Starts with no objects but still installs the handlers, so the picture added on release can
    // be described and read.
    serveObjects({});
    const std::vector<uint8_t> picture = bytesOf(90000, 8);
    // The release makes a picture and announces it, as a camera does.
    camera_->setHandler(0x9207, [this, picture](const emu::Request& r, const std::vector<uint8_t>& data) {
        // Only the release control with the 16-bit value 1, sent as 01 00, takes a picture. Any
        // other control or value gets an error instead of a picture, so a wrong release fails the
        // test.
        if (r.param(0) != tsprop::kReleaseControl || data != std::vector<uint8_t>{1, 0})
            return emu::Answer::code(emu::kRespInvalidParameter);
        // The object is added before the event is sent, because tsptp may ask for it as soon as
        // the announcement arrives.
        addObject({0x20, u"DSC00032.JPG", picture});
        camera_->sendEvent(0x4002, {0x20});
        return emu::Answer::ok();
    });
    const std::string dir = tempDir();
    const std::string file = dir + "/shot.jpg";
    Outcome r = runTsptp(args("capture", {"--out", file, "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(file, &got));
    EXPECT_EQ(got, picture);
    // Handle 0x20 is printed in decimal as 32.
    EXPECT_TRUE(
        contains(r.out, "{\"handle\":32,\"name\":\"DSC00032.JPG\",\"path\":\"" + file + "\",\"bytes\":90000"))
        << r.out;

    // A camera that names no object: the captured image.
    emu::ObjectEntry captured;
    // This image goes into the emulator's own object store, not into objects_, so it is served
    // without the scripted list.
    captured.content = emu::DataSource::bytes(bytesOf(3000, 9));
    camera_->setObject(emu::kHandleCapturedImage, captured);
    camera_->setHandler(0x9207, [this](const emu::Request&, const std::vector<uint8_t>&) {
        camera_->sendEvent(0x4002, {emu::kHandleCapturedImage});
        return emu::Answer::ok();
    });
    const std::string second = dir + "/second.jpg";
    Outcome r2 = runTsptp(args("capture", {"--out", second, "--quiet"}));
    ASSERT_EQ(r2.status, 0) << r2.err;
    // With --quiet a successful capture leaves stderr empty.
    EXPECT_TRUE(r2.err.empty()) << r2.err;
    ASSERT_TRUE(readFile(second, &got));
    EXPECT_EQ(got, bytesOf(3000, 9));

    // No announcement: the wait ends at its limit with a reason and no file.
    camera_->setHandler(0x9207,
                        [](const emu::Request&, const std::vector<uint8_t>&) { return emu::Answer::ok(); });
    const std::string third = dir + "/third.jpg";
    Outcome r3 = runTsptp(args("capture", {"--out", third, "--timeout", "1"}));
    // The release itself succeeded, so only the one-second limit can end this run. It counts as a
    // failure, and the check below finds no file left behind.
    EXPECT_EQ(r3.status, 1);
    EXPECT_TRUE(contains(r3.err, "announced no new picture within 1 s")) << r3.err;
    struct stat st {};
    EXPECT_NE(stat(third.c_str(), &st), 0);
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// A camera that keeps property values in the table's layout, as the emulator is asked to.
class CliConfig : public CliDaily {
  protected:
    // Fills values_ with each property's initial value, then installs the read and write handlers
    // that share the map. The filling takes no lock, as those handlers are set only afterwards.
    // startCamera must have run before.
    void keepProperties() {
        for (const tsprop::PropertyDef& p : tsprop::kProperties) {
            // Controls are skipped: they are actions, and a read of one gets the 0x200A answer
            // below.
            if (p.kind != tsprop::Kind::Property) continue;
            std::vector<uint8_t> v;
            if (p.type == tsprop::ValueType::String) {
                std::u16string s;
                // Each char becomes one UTF-16 unit with no decoding, which is right only while
                // the initial texts in the table are ASCII.
                for (const char* c = p.initialText; *c; ++c) s.push_back(static_cast<char16_t>(*c));
                v = tsprop::encodeString(s);
            } else {
                // encodeInteger writes through a bare pointer, so the buffer must have the width
                // of the type before the call.
                v.resize(tsprop::valueSize(p.type));
                tsprop::encodeInteger(p.type, p.initial, v.data());
            }
            values_[p.code] = v;
        }
        camera_->setHandler(0x9251, [this](const emu::Request& r, const std::vector<uint8_t>&) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = values_.find(r.param(0));
            // A code that was neither in the table nor set before is answered with 0x200A, which
            // is a different case from a property with an empty value.
            return it == values_.end() ? emu::Answer::code(0x200A) : emu::Answer::withData(it->second);
        });
        camera_->setHandler(0x9205, [this](const emu::Request& r, const std::vector<uint8_t>& data) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stores the bytes as sent, without checking width or code. That is what lets the raw
            // set of 0xD2FF succeed although it has no entry in the table.
            values_[r.param(0)] = data;
            return emu::Answer::ok();
        });
    }
    // Indexing creates an empty entry for a code that was never set, so a missing value shows as a
    // failed comparison. From then on the read handler would answer that code with empty data.
    std::vector<uint8_t> value(uint32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_[code];
    }
    std::map<uint32_t, std::vector<uint8_t>> values_;
};

// Checks both what tsptp prints and the bytes the camera received, since a right message can go
// with a wrong encoding. The cases run in order and leave their values behind for the get commands
// that follow.
TEST_F(CliConfig, SettingsByNameLabelAndCode) {
    startCamera();
    keepProperties();
    Outcome list = runTsptp(args("config", {"list"}));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "NAME ")) << list.out;
    for (const char* row :
         {"whitebalance  0x5005  uint16  rw", "auto (2)", "batterylevel  0x5001  uint8   ro",
          "\"20260101T000000\"", "release       0xD2C1  uint16  control"})
        EXPECT_TRUE(contains(list.out, row)) << row << "\n" << list.out;

    // set holds the words after "config set", bytes the value expected in the camera, low byte
    // first, and says a part of the printed confirmation.
    struct Case {
        std::vector<std::string> set;
        uint16_t code;
        std::vector<uint8_t> bytes;
        const char* says;
    } cases[] = {
        {{"whitebalance", "daylight"}, 0x5005, {4, 0}, "whitebalance set to daylight (4)"},
        {{"WhiteBalance", "6"}, 0x5005, {6, 0}, "whitebalance set to tungsten (6)"},
        {{"0x500F", "1600"}, 0x500F, {0x40, 0x06}, "iso set to 1600 (1600)"},
        {{"exposurecomp", "-1000"}, 0x5010, {0x18, 0xFC}, "exposurecomp set to -1000"},
        {{"ownername", "Åsa"}, 0xD201, {4, 0xC5, 0, 's', 0, 'a', 0, 0, 0}, "ownername set to \"Åsa\""},
        // A code outside the table: raw, with the width given.
        {{"0xD2FF", "0x01020304", "--size", "4"}, 0xD2FF, {4, 3, 2, 1}, "property 0xD2FF set to 16909060"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a = {"set"};
        a.insert(a.end(), c.set.begin(), c.set.end());
        Outcome r = runTsptp(args("config", a));
        ASSERT_EQ(r.status, 0) << c.says << ": " << r.err;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        // Worked values: 1600 is 0x0640 and arrives as 40 06; -1000 in 16 bits is 0xFC18 and
        // arrives as 18 FC; 0x01020304 in four bytes arrives as 04 03 02 01.
        EXPECT_EQ(value(c.code), c.bytes) << c.says;
    }
    // Reads back the 6 left by the second case, not the 4 set by the first.
    Outcome get = runTsptp(args("config", {"get", "whitebalance", "--json"}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(contains(get.out, "\"name\":\"whitebalance\",\"code\":\"0x5005\",\"type\":\"uint16\""))
        << get.out;
    EXPECT_TRUE(contains(get.out, "\"value\":6,\"label\":\"tungsten\"")) << get.out;
    Outcome text = runTsptp(args("config", {"get", "ownername"}));
    EXPECT_TRUE(contains(text.out, "ownername (0xD201, string, read-write): \"Åsa\"")) << text.out;

    // Refused before the camera is asked: a value outside the choices, a read-only property, a bad name.
    const size_t sets = requestsOf(0x9205);
    struct Refused {
        std::vector<std::string> a;
        const char* says;
    } refused[] = {
        {{"set", "whitebalance", "sunny"}, "it takes manual (1), auto (2)"},
        {{"set", "iso", "123"}, "'123' is not a value of iso"},
        {{"set", "exposurecomp", "3001"}, "-3000 to 3000"},
        {{"set", "batterylevel", "50"}, "batterylevel is read-only"},
        {{"get", "nosuchthing"}, "neither a property name nor a code"},
    };
    for (const Refused& c : refused) {
        Outcome r = runTsptp(args("config", c.a));
        // These are mistakes in the command line, so they exit with 2; a refusal by the camera or
        // a failed download exits with 1.
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    // The number of set requests has not moved since before the loop, so none of the refused
    // values reached the camera.
    EXPECT_EQ(requestsOf(0x9205), sets);
}

// Runs tsptp several times as separate processes, so a GUID that stays equal cannot come from
// memory. The first half keeps it in a file; the second half takes away the place for that file.
TEST_F(CliDaily, InitiatorGuidIsKeptPerMachineAndUser) {
    startCamera();
    const std::string home = tempDir();
    // Takes the GUID from each connection request on the command channel, so it sees what was
    // really sent and not what tsptp prints.
    auto guidsSeen = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (const emu::Packet& p : camera_->received(emu::Channel::Command))
            if (p.type == emu::kInitCommandRequest) out.push_back(p.guid);
        return out;
    };
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home + "/config"};
    ASSERT_EQ(runTsptp(connectArgs("info"), 30000, env).status, 0);
    Outcome second = runTsptp(connectArgs("info"), 30000, env);
    ASSERT_EQ(second.status, 0) << second.err;
    auto guids = guidsSeen();
    // One connection request for each of the two runs. This has to hold before the entries are
    // indexed.
    ASSERT_EQ(guids.size(), 2u);
    EXPECT_EQ(guids[0], guids[1]);
    // Equality alone would also pass if neither run had filled the GUID in.
    EXPECT_NE(guids[0], std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> file;
    ASSERT_TRUE(readFile(home + "/config/tsptp/initiator-guid", &file));
    const std::string text(file.begin(), file.end());
    // One line for this machine, with the GUID info prints.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The GUID is the last word of the line, 36 characters in its usual text form, so the newline
    // is left out.
    const std::string shown = text.substr(text.rfind(' ') + 1, 36);
    EXPECT_TRUE(contains(second.out, "initiator GUID              " + shown)) << second.out;
    struct stat st {};
    ASSERT_EQ(stat((home + "/config/tsptp").c_str(), &st), 0);
    // The folder is open to its owner only; the mask keeps just the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder that cannot be made: still one GUID for this machine and user, and a warning.
    camera_->clearReceived();
    // /dev/null is not a folder, so nothing can be created below it, not even by root.
    const std::vector<std::string> blocked = {"XDG_CONFIG_HOME=/dev/null/cannot"};
    Outcome w1 = runTsptp(connectArgs("info"), 30000, blocked);
    ASSERT_EQ(runTsptp(connectArgs("info"), 30000, blocked).status, 0);
    EXPECT_TRUE(contains(w1.err, "the initiator GUID is not kept")) << w1.err;
    guids = guidsSeen();
    ASSERT_EQ(guids.size(), 2u);
    // With no file to read from, equality here means that the fallback GUID is repeatable and not
    // drawn at random in each run.
    EXPECT_EQ(guids[0], guids[1]);
    EXPECT_NE(guids[0], std::vector<uint8_t>(16, 0));
    std::string cleanup = "rm -rf '" + home + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace

namespace {

// tsptp against the emulated camera's own storage and kept properties, with no script: the two halves
// agree on the property table's layout and on the object datasets.
TEST_F(CliTest, DailyCommandsAgreeWithTheWholeEmulatedCamera) {
    // The camera keeps the property values itself here, in place of the values_ map used by
    // CliConfig.
    emu::CameraConfig config;
    config.keepProperties = true;
    startCamera(config);
    emu::ObjectEntry text;
    const std::string hello = "hello from the card\n";
    text.content = emu::DataSource::bytes(std::vector<uint8_t>(hello.begin(), hello.end()));
    text.filename = u"README.TXT";
    text.format = emu::kFormatText;
    text.modificationDate = "20261224T080000";
    // The emulator chooses the handle, so the expected row is formatted from it at run time.
    const uint32_t handle = camera_->addObject(text);
    // This test builds on CliTest directly, so it has no args helper and joins the arguments
    // itself.
    auto with = [&](const std::string& verb, std::vector<std::string> more) {
        std::vector<std::string> a = connectArgs(verb);
        a.insert(a.end(), more.begin(), more.end());
        return runTsptp(a);
    };

    Outcome list = with("list", {});
    ASSERT_EQ(list.status, 0) << list.err;
    char row[64];
    std::snprintf(row, sizeof row, "0x%08X  README.TXT", handle);
    EXPECT_TRUE(contains(list.out, row)) << list.out;
    // The 20 is the length of hello with its newline.
    EXPECT_TRUE(contains(list.out, "  20    2026-12-24 08:00:00")) << list.out;
    Outcome body = with("get", {"--object", std::to_string(handle), "--out", "-", "--quiet"});
    ASSERT_EQ(body.status, 0) << body.err;
    EXPECT_EQ(body.out, hello);

    // Every property of the table reads back in its layout; a set lands in the camera's kept value.
    Outcome all = with("config", {"list"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_FALSE(contains(all.out, "(unavailable)")) << all.out;
    EXPECT_FALSE(contains(all.out, "(malformed)")) << all.out;
    ASSERT_EQ(with("config", {"set", "fnumber", "f/8"}).status, 0);
    // The f-number is kept in hundredths: f/8 is 800, or 0x0320, stored as 20 03.
    EXPECT_EQ(camera_->propertyValue(0x5007), (std::vector<uint8_t>{0x20, 0x03}));
    ASSERT_EQ(with("config", {"set", "datetime", "20261224T090000"}).status, 0);
    Outcome date = with("config", {"get", "datetime"});
    EXPECT_TRUE(contains(date.out, ": \"20261224T090000\"")) << date.out;
    // A code the camera does not know: its refusal is reported.
    Outcome unknown = with("config", {"set", "0xD2FE", "1"});
    // The command line is valid and the camera refuses it, hence exit code 1 and not 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err, "setting property 0xD2FE failed")) << unknown.err;

    const std::string dir = tempDir();
    Outcome shot = with("capture", {"--out", dir + "/shot.jpg", "--json", "--quiet"});
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_TRUE(shot.err.empty()) << shot.err;
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(readFile(dir + "/shot.jpg", &jpeg));
    // Must hold before the first bytes are indexed below.
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the marker every JPEG file starts with.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    // The newest handle should be the shot. Comparing it with the text file's handle makes sure a
    // new object was made and not the old one reported again.
    const uint32_t taken = camera_->objectHandles().back();
    EXPECT_NE(taken, handle);
    EXPECT_TRUE(contains(shot.out, "{\"handle\":" + std::to_string(taken) + ",")) << shot.out;
    EXPECT_TRUE(contains(shot.out, "\"bytes\":" + std::to_string(jpeg.size()))) << shot.out;
    std::remove((dir + "/shot.jpg").c_str());
    rmdir(dir.c_str());
}

}  // namespace
