// Every operation slot from 7 to 87 (the HTTP live-view slots aside) driven through the loaded adaptor
// against one emulated camera: the request the camera received (code, parameters, data-out bytes) and
// what the host got back, for success, every vendor and standard failure answer, a busy answer, and a
// host buffer one byte too small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "connect_fixture.h"

using namespace conntest;

namespace {

// Transport results a slot may pass on by name.
constexpr int32_t kA102 = -22, kA103 = -23, kDenied = -24, kA105 = -25, kBusy = -26, kInvalid = -27,
                  kA106 = -28, kA104 = -29;

// The host code each of them becomes where a slot lists it.
uint32_t namedCode(int32_t t) {
    // The map is built on the first call. at() throws for a result without an entry, such as -3,
    // so a row may list only the eight results named here.
    static const std::map<int32_t, uint32_t> codes = {
        {kA102, ErrResponseA102}, {kA103, ErrResponseA103}, {kDenied, ErrAccessDenied},
        {kA105, ErrResponseA105}, {kBusy, ErrDeviceBusy},   {kInvalid, ErrDeviceInvalidParameter},
        {kA106, ErrResponseA106}, {kA104, ErrResponseA104}};
    return codes.at(t);
}

// Camera answers used as failures, and the transport result each one gives.
struct FailAnswer {
    uint16_t response;
    int32_t result;  // for 0x2019: what an operation with the busy rule gives; without it, success
};
// The first entry's -3 has no host code of its own. No row lists or overrides it, so 0x2002 shows
// each slot's fallback, while the other answers show which results the slot passes on by name.
const FailAnswer kFailures[] = {{0x2002, -3},       {0xA102, kA102}, {0xA103, kA103},
                                {0x200F, kDenied},  {0xA105, kA105}, {0x2019, kBusy},
                                {0x201D, kInvalid}, {0xA106, kA106}, {0xA104, kA104}};

// Larger than the 12 bytes of a normal answer, so 52 sentinel bytes remain behind the data and
// show a write past its end.
constexpr uint32_t kCapacity = 64;  // the host buffer of a normal call
constexpr uint32_t kDataSize = 12;  // what the camera sends back on success
constexpr uint8_t kSentinel = 0xEE;

std::vector<uint8_t> payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Neighbouring bytes differ by 7 and wrap at 256, so a shifted or repeated copy does not
    // compare equal: payload(3, 0x30) is 30 37 3E. The 12 bytes made from seed 0x30 end at 7D and
    // never equal the sentinel EE.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The size a get slot reported, if it wrote one.
struct SizeOut {
    // Stays false when the slot left the host's variable alone, which is a different outcome from
    // a reported size of 0.
    bool written = false;
    uint64_t value = 0;
    template <class T>
    void from(T v, T sentinel) {
        // The caller loads its variable with the sentinel before the call, so an unchanged value
        // means the slot wrote nothing. With a start of 0xFFFFFFFF, a result of 12 counts as
        // written and so does 0.
        written = v != sentinel;
        value = static_cast<uint64_t>(v);
    }
};

// Selects the callable that invoke and runRow use. Set passes ten bytes to the camera, Get
// receives bytes into a host buffer, and Other covers calls that fit neither pattern and bring
// their own arguments.
enum class Shape { Set, Get, Other };
using SetCall = std::function<uint32_t(IDeviceConnection*, uint8_t* data, uint32_t size)>;
using GetCall = std::function<uint32_t(IDeviceConnection*, uint32_t capacity, uint8_t* buffer, SizeOut* out)>;
using OtherCall = std::function<uint32_t(IDeviceConnection*)>;

struct Env;

// What one slot is expected to do, together with the call that does it. The callable that belongs
// to the shape must be filled in, because calling an empty std::function throws. The defaults fit
// a plain get slot, and slotTable changes only what differs.
struct Row {
    int slot = 0;
    const char* name = "";
    uint16_t op = 0;               // 0: no transaction
    std::vector<uint32_t> params;  // request parameters the camera must see
    // Whether the answer 0x2019 counts as a failure for this slot. When false, expectedFailure
    // treats it like an OK answer, even if kBusy stands in the listed results, as in slots 48 and
    // 64.
    bool busyRule = false;
    std::vector<int32_t> listed;  // results passed on by name
    uint32_t fallback = 0;        // any other failure
    Shape shape = Shape::Other;
    SetCall set;
    GetCall get;
    OtherCall other;
    // Get rows.
    bool hasSizeOut = true;
    bool sizeOnCapacity = true;  // the size still reaches the host when the data did not fit
    // Separate from fallback because the camera answered OK here and only the host's buffer was
    // too small. Slot 32, for instance, gives ErrOperationFailed for this and ErrImage for an
    // unnamed camera failure.
    uint32_t capacityResult = ErrGetFailed;
    // Result of an OK answer without data (and of 0x2019 where no busy rule turns it into a failure).
    uint32_t emptyResult = ErrNone;
    // Failure answers carry the success data too (object information: the dataset decides).
    bool failData = false;
    // Looked up before listed, so an entry here wins over the common host code. Slot 66 uses it to
    // turn kInvalid into ErrInvalidParameter.
    std::map<int32_t, uint32_t> overrides;  // results with a slot-specific code
    std::vector<uint8_t> successData = payload(kDataSize, 0x30);
    std::vector<uint32_t> successParams;
    bool okData = true;               // the success answer of an Other row carries successData
    uint32_t otherSuccess = ErrNone;  // what an Other row's call gives on success
    std::function<void(Env&)> extra;  // the slot's own cases
};

// Handed to a row's extra function. It only borrows: the camera lives in the test body, which also
// releases the connection after the last row.
struct Env {
    emu::Camera& cam;
    IDeviceConnection* conn;
};

template <class R, class... A>
R callSlot(IDeviceConnection* c, size_t slot, A... args) {
    // Slot k sits at byte 8k of the table, as the host's compiler lays it out.
    void** table = *reinterpret_cast<void***>(c);
    // The object goes in as the first ordinary argument, the place where a member function
    // receives it. A slot that moved in the class would still pass a normal C++ call but would
    // fail here.
    auto fn = reinterpret_cast<R (*)(IDeviceConnection*, A...)>(table[slot]);
    return fn(c, args...);
}

// The one request of the last call with this code.
std::optional<emu::Packet> lastRequest(emu::Camera& cam, uint16_t op) {
    // The loop runs on after a match, so the latest request wins. The extra cases of slots 24 and
    // 47 rely on this: they do not clear the record, and an earlier request with the same code is
    // still in it.
    std::optional<emu::Packet> found;
    for (auto& p : cam.requests())
        if (p.code == op) found = p;
    return found;
}

// Checks the camera's side of one call. It looks at what has been recorded since the last
// clearReceived, so callers clear right before the call. checkParams is off for the small-buffer
// call, because slot 29 sends the capacity itself as a parameter.
void expectRequest(emu::Camera& cam, const Row& row, const std::string& what, bool checkParams = true,
                   const std::vector<uint8_t>* dataOut = nullptr) {
    if (row.op == 0) {
        EXPECT_TRUE(cam.requests().empty()) << what;
        return;
    }
    std::optional<emu::Packet> req = lastRequest(cam, row.op);
    // Has to stop here when nothing came, since the checks below read the packet.
    ASSERT_TRUE(req.has_value()) << what << ": no request 0x" << std::hex << row.op;
    if (checkParams) {
        EXPECT_EQ(req->params, row.params) << what;
    }
    if (dataOut) {
        EXPECT_TRUE(req->dataOutComplete) << what;
        EXPECT_EQ(req->dataOut, *dataOut) << what;
    }
}

// Works out the host code for one failure answer. The order matters: first the busy rule, then the
// slot's own overrides, then the listed results, then the fallback. For 0x2019, slot 33 gives
// ErrDeviceBusy and slot 9, which has no busy rule, gives ErrNone. For 0xA103, slot 42 gives
// ErrResponseA103 and slot 33 gives ErrOperationFailed.
uint32_t expectedFailure(const Row& row, const FailAnswer& f) {
    int32_t t = f.result;
    // Tested before the lists, so a listed kBusy has no effect without the rule. When the answer
    // also carries the success data the call succeeds; otherwise the slot behaves as after an OK
    // answer without data.
    if (f.response == 0x2019 && !row.busyRule) return row.failData ? ErrNone : row.emptyResult;
    auto o = row.overrides.find(t);
    if (o != row.overrides.end()) return o->second;
    if (std::find(row.listed.begin(), row.listed.end(), t) != row.listed.end()) return namedCode(t);
    return row.fallback;
}

// Makes one call with fresh buffers and returns only its result. The failure round uses it, where
// neither the buffer nor the reported size is checked; the success round calls the slot itself to
// keep hold of both.
uint32_t invoke(const Row& row, IDeviceConnection* c) {
    std::vector<uint8_t> data = payload(10, 0xA0);
    std::vector<uint8_t> buffer(kCapacity, kSentinel);
    SizeOut out;
    switch (row.shape) {
        case Shape::Set:
            return row.set(c, data.data(), static_cast<uint32_t>(data.size()));
        case Shape::Get:
            return row.get(c, kCapacity, buffer.data(), &out);
        case Shape::Other:
            return row.other(c);
    }
    return 0;
}

// Drives one row: the failure answers, then success, then for get slots a buffer one byte short,
// then the row's extra cases. Failures come first because a success can leave state behind: once
// slot 19 has its size it no longer asks the camera, and no failure answer would reach it.
void runRow(Env& env, const Row& row) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(row.slot) + " " + row.name);
    emu::Camera& cam = env.cam;

    // Every failure answer, mapped as the slot's row says.
    if (row.op != 0) {
        for (const FailAnswer& f : kFailures) {
            std::string what = "answer 0x" + [&] {
                char b[8];
                std::snprintf(b, sizeof b, "%04X", f.response);
                return std::string(b);
            }();
            cam.setAnswer(row.op, row.failData ? emu::Answer::withData(row.successData, f.response)
                                               : emu::Answer::code(f.response));
            // The record is emptied before each call, so a request left from the previous answer
            // cannot satisfy expectRequest.
            cam.clearReceived();
            EXPECT_EQ(invoke(row, env.conn), expectedFailure(row, f)) << what;
            expectRequest(cam, row, what);
        }
    }

    // Success.
    emu::Answer ok =
        row.shape == Shape::Set || !row.okData ? emu::Answer::ok() : emu::Answer::withData(row.successData);
    // Response parameters of the success answer; slots 56 and 58 hand them back to the host.
    ok.params = row.successParams;
    if (row.op != 0) cam.setAnswer(row.op, ok);
    cam.clearReceived();
    if (row.shape == Shape::Set) {
        std::vector<uint8_t> data = payload(10, 0xA0);
        // The slot gets a pointer it could write through, so the camera's bytes are compared with
        // a copy taken before the call.
        std::vector<uint8_t> sent = data;
        EXPECT_EQ(row.set(env.conn, data.data(), static_cast<uint32_t>(data.size())), ErrNone) << "success";
        expectRequest(cam, row, "success", true, &sent);
    } else if (row.shape == Shape::Get) {
        std::vector<uint8_t> buffer(kCapacity, kSentinel);
        SizeOut out;
        EXPECT_EQ(row.get(env.conn, kCapacity, buffer.data(), &out), ErrNone) << "success";
        expectRequest(cam, row, "success");
        EXPECT_TRUE(std::equal(row.successData.begin(), row.successData.end(), buffer.begin()))
            << "success copy";
        EXPECT_TRUE(std::all_of(buffer.begin() + row.successData.size(), buffer.end(), [](uint8_t b) {
            return b == kSentinel;
        })) << "nothing past the data";
        // Also checks the opposite case: slots 7, 25 and 71 have no size argument, so their
        // wrappers leave out untouched and written must be false.
        EXPECT_EQ(out.written, row.hasSizeOut) << "success size out";
        if (row.hasSizeOut) {
            EXPECT_EQ(out.value, row.successData.size()) << "success size out";
        }

        // One byte too small: nothing copied.
        const uint32_t small = static_cast<uint32_t>(row.successData.size() - 1);
        // The array keeps its 64 bytes although the slot is told 11 for the usual 12-byte answer.
        // A slot that ignored the capacity would then change sentinel bytes and be caught without
        // writing outside the array.
        std::vector<uint8_t> tight(kCapacity, kSentinel);
        SizeOut tightOut;
        cam.clearReceived();
        EXPECT_EQ(row.get(env.conn, small, tight.data(), &tightOut), row.capacityResult) << "capacity";
        expectRequest(cam, row, "capacity", false);
        EXPECT_TRUE(std::all_of(tight.begin(), tight.end(), [](uint8_t b) { return b == kSentinel; }))
            << "capacity: buffer untouched";
        // Many get slots still report the full size, 12 here, when only 11 bytes are allowed, so
        // the host learns how large a buffer it needs. Rows with sizeOnCapacity false must leave
        // the size variable alone.
        EXPECT_EQ(tightOut.written, row.sizeOnCapacity) << "capacity size out";
        if (row.sizeOnCapacity) {
            EXPECT_EQ(tightOut.value, row.successData.size());
        }
    } else if (row.op != 0) {
        // The wanted value is otherSuccess and not simply ErrNone, because slot 19 returns a size
        // where other slots return a result code.
        EXPECT_EQ(row.other(env.conn), row.otherSuccess) << "success";
        expectRequest(cam, row, "success");
    }
    // The success answer is still installed at this point, so an extra case can repeat the call
    // without setting an answer first.
    if (row.extra) row.extra(env);
    // Several rows share an operation code; slots 14, 15, 20, 32 and 40 all use 0x1009. Clearing
    // the script keeps this row's answer from reaching the next one.
    if (row.op != 0) cam.clearScript(row.op);
}

// --- builders for the common shapes -------------------------------------------------------------------

Row baseRow(int slot, const char* name, uint16_t op, std::vector<uint32_t> params, bool busy,
            std::vector<int32_t> listed, uint32_t fallback, Shape shape) {
    // Fields that are not arguments keep the defaults from Row. The builders below add the
    // callable for their shape, and slotTable adjusts the rest before it stores the row.
    Row r;
    r.slot = slot;
    r.name = name;
    r.op = op;
    r.params = std::move(params);
    r.busyRule = busy;
    r.listed = std::move(listed);
    r.fallback = fallback;
    r.shape = shape;
    return r;
}

Row setRow(int slot, const char* name, uint16_t op, std::vector<uint32_t> params, bool busy,
           std::vector<int32_t> listed, uint32_t fallback, SetCall call) {
    Row r = baseRow(slot, name, op, std::move(params), busy, std::move(listed), fallback, Shape::Set);
    r.set = std::move(call);
    return r;
}

// The fallback stands last so that most get rows can leave it out. It does not touch
// capacityResult: slots 59 and 67 pass ErrOperationFailed here but still expect ErrGetFailed for a
// small buffer.
Row getRow(int slot, const char* name, uint16_t op, std::vector<uint32_t> params, bool busy,
           std::vector<int32_t> listed, GetCall call, uint32_t fallback = ErrGetFailed) {
    Row r = baseRow(slot, name, op, std::move(params), busy, std::move(listed), fallback, Shape::Get);
    r.get = std::move(call);
    return r;
}

Row otherRow(int slot, const char* name, uint16_t op, std::vector<uint32_t> params, bool busy,
             std::vector<int32_t> listed, uint32_t fallback, OtherCall call) {
    Row r = baseRow(slot, name, op, std::move(params), busy, std::move(listed), fallback, Shape::Other);
    r.other = std::move(call);
    return r;
}

// For slots that do not fit the common rounds. With operation 0 runRow sends no answers of its own
// and only calls check, so check has to clear the record and any answer it installs.
Row customRow(int slot, const char* name, std::function<void(Env&)> check) {
    Row r = baseRow(slot, name, 0, {}, false, {}, 0, Shape::Other);
    r.extra = std::move(check);
    return r;
}

// A get slot whose size out is a u64.
#define GET64(call)                                                      \
    [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) { \
        uint64_t size = ~0ull;                                           \
        uint32_t r = call;                                               \
        out->from<uint64_t>(size, ~0ull);                                \
        return r;                                                        \
    }

// A slot that fills a sized data record: its received size is the size the host learns.
uint32_t sizedRecordCall(const std::function<uint32_t(SizedDataRecord*)>& call, uint32_t cap, uint8_t* buf,
                         SizeOut* out) {
    // receivedSize starts at a value no answer here has, so an untouched field can be told from a
    // reported size. The second member passes the capacity in.
    SizedDataRecord rec{0, cap, buf, 0xFFFFFFFF, 0};
    uint32_t r = call(&rec);
    out->from<uint32_t>(rec.receivedSize, 0xFFFFFFFF);
    return r;
}

std::vector<uint8_t> imagingInfo(uint16_t format, uint32_t size, const std::u16string& name) {
    return emu::buildObjectInfo(format, size, name);
}

// Compares the fields with the values the dataset was built from. The name is compared over its
// visible characters only, while nameLength must equal the count byte at offset 52, right in front
// of the name.
void expectInfo(const ImageInfoRecord& rec, const std::vector<uint8_t>& dataset, uint16_t format,
                uint32_t size, const std::u16string& name) {
    EXPECT_EQ(rec.nameLength, dataset[52]);
    EXPECT_EQ(std::u16string(rec.name, name.size()), name);
    EXPECT_EQ(rec.objectFormat, format);
    EXPECT_EQ(rec.objectSize, size);
}

// Object-information slots 13, 31, 39: the record filled from the camera's dataset.
Row infoRow(int slot, const char* name, uint32_t handle, std::vector<int32_t> listed, uint32_t fallback,
            uint32_t (IDeviceConnection::*fn)(ImageInfoRecord**)) {
    Row r = otherRow(slot, name, 0x1008, {handle}, false, std::move(listed), fallback,
                     [fn](IDeviceConnection* c) {
                         // The slot takes a pointer to a pointer and fills the record the host
                         // supplies, so both live on this stack frame for the length of the call.
                         ImageInfoRecord rec{};
                         ImageInfoRecord* p = &rec;
                         return (c->*fn)(&p);
                     });
    // The failure answers then carry a complete dataset. Codes such as 0x2002 must still fail with
    // it, while 0x2019, with the busy rule off, has to give ErrNone because usable data came.
    r.failData = true;
    r.emptyResult = fallback;
    const std::u16string file = u"DSC09876.ARW";
    r.successData = imagingInfo(0xB101, 123456, file);
    // Both values are captured by copy, since the function runs from the table long after infoRow
    // has returned.
    r.extra = [fn, file](Env& env) {
        std::vector<uint8_t> dataset = imagingInfo(0xB101, 123456, file);
        env.cam.setAnswer(0x1008, emu::Answer::withData(dataset));
        ImageInfoRecord rec;
        // Filled with EE so that a field the slot forgot to write does not look like a valid zero.
        std::memset(&rec, 0xEE, sizeof(rec));
        ImageInfoRecord* p = &rec;
        EXPECT_EQ((env.conn->*fn)(&p), ErrNone);
        expectInfo(rec, dataset, 0xB101, 123456, file);
        // A dataset that ends inside the name its count announces is not read past its end.
        std::vector<uint8_t> cut(dataset.begin(), dataset.begin() + 53 + 4);
        // The cut keeps 57 bytes: 52 before the name, the count byte, and 4 bytes that make two
        // UTF-16 characters. The count still announces the full name.
        env.cam.setAnswer(0x1008, emu::Answer::withData(cut));
        std::memset(&rec, 0xEE, sizeof(rec));
        uint32_t r = (env.conn->*fn)(&p);
        // Both outcomes are accepted, refusing the dataset or taking it. If it is taken, the
        // reported length may not exceed the two characters that really arrived.
        if (r == ErrNone) {
            EXPECT_LE(rec.nameLength, 2u);
        }
        EXPECT_EQ((env.conn->*fn)(nullptr), ErrInvalidArgument);
    };
    return r;
}

// Builds the rows in the order in which they run against one shared connection. Slot 19 must stay
// before slot 20: it expects a first size of 4000 from the camera, and slot 20 later raises the
// remembered size to 5000.
std::vector<Row> slotTable() {
    std::vector<Row> t;
    // Static, so that the lambdas below can use them without capturing, and so that they still
    // exist when the rows run after this function has returned. Their values must match the params
    // in the rows that pass them.
    static uint32_t prop[2] = {0x5007, 2};
    static uint32_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    static uint32_t three[3] = {9, 8, 7};

    // 7: too small a buffer is answered 0 with nothing copied.
    {
        Row r = getRow(7, "GetProperty", 0x9209, {0x5007, 2}, false, {},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut*) {
                           return c->GetProperty(prop, 2, cap, buf);
                       });
        // The call has no size argument, so nothing may be reported in either round.
        r.hasSizeOut = false;
        r.sizeOnCapacity = false;
        r.capacityResult = ErrNone;
        t.push_back(r);
    }
    // 8, 10: the value's low bytes by data type.
    for (int slot : {8, 10}) {
        uint16_t op = slot == 8 ? 0x9205 : 0x9207;
        Row r = otherRow(slot, slot == 8 ? "SetProperty" : "SendControlCommand", op, {0xD20D, 1}, false, {},
                         ErrCommandFailed, [slot](IDeviceConnection* c) {
                             static uint32_t p[2] = {0xD20D, 1};
                             return slot == 8 ? c->SetProperty(p, 2, 0x1003, 0x11223344u)
                                              : c->SendControlCommand(p, 2, 0x1003, 0x11223344u);
                         });
        // These calls expect nothing back, so the success answer is a bare OK.
        r.okData = false;
        r.extra = [slot, op](Env& env) {
            // The type picks the width and the value is sent low byte first. Type 1 sends one
            // byte, so 0x1FF becomes FF; type 0x1002 sends two, so 0x12345678 becomes 78 56. Types
            // 7 and 0x4004 send no bytes, and the call still succeeds.
            struct Case {
                uint32_t type;
                uint64_t value;
                std::vector<uint8_t> sent;
            } cases[] = {{0x1003, 0x11223344u, {0x44, 0x33, 0x22, 0x11}},
                         {3, 0x11223344u, {0x44, 0x33, 0x22, 0x11}},
                         {1, 0x1FFu, {0xFF}},
                         {0x1001, 0xAB, {0xAB}},
                         {2, 0xBEEF, {0xEF, 0xBE}},
                         {0x1002, 0x12345678u, {0x78, 0x56}},
                         {0x1004, 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
                         {4, 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
                         {7, 0x55, {}},
                         {0x4004, 0x55, {}}};
            static uint32_t p[2] = {0xD20D, 1};
            for (const Case& k : cases) {
                // Each case starts with an empty record, so a type that sent no request fails at
                // the assertion below and is not compared with the previous case.
                env.cam.clearReceived();
                uint32_t r = slot == 8 ? env.conn->SetProperty(p, 2, k.type, k.value)
                                       : env.conn->SendControlCommand(p, 2, k.type, k.value);
                EXPECT_EQ(r, ErrNone) << "type " << k.type;
                auto req = lastRequest(env.cam, op);
                ASSERT_TRUE(req.has_value());
                EXPECT_EQ(req->dataOut, k.sent) << "type " << k.type;
            }
        };
        t.push_back(r);
    }
    // Same operation as slot 8, but the host's bytes go out unchanged and in full length; no data
    // type cuts them. Slot 11 stands in the same relation to slot 10.
    t.push_back(setRow(
        9, "SetPropertyData", 0x9205, {0x5007, 2}, false, {}, ErrCommandFailed,
        [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetPropertyData(prop, 2, n, d); }));
    t.push_back(setRow(11, "SendControlCommandData", 0x9207, {0x5007, 2}, false, {}, ErrCommandFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           return c->SendControlCommandData(prop, 2, n, d);
                       }));
    {
        Row r = getRow(12, "GetFtpDisplayNameList", 0x920E, {}, false, {},
                       GET64(c->GetFtpDisplayNameList(cap, buf, &size)));
        // Unlike slots 43 or 49, this one leaves the size variable untouched when the buffer is
        // too small, so the host learns only that the call failed.
        r.sizeOnCapacity = false;
        t.push_back(r);
    }
    t.push_back(
        infoRow(13, "GetImageInfo", 0xFFFFC001, {}, ErrCommandFailed, &IDeviceConnection::GetImageInfo));
    {
        // 14: the received size must equal the record's size.
        Row r = otherRow(14, "GetImage", 0x1009, {0xFFFFC001}, false, {}, ErrImage, [](IDeviceConnection* c) {
            std::vector<uint8_t> buf(kDataSize);
            DataRecord rec{0, kDataSize, buf.data()};
            return c->GetImage(&rec);
        });
        // An OK answer without data has 0 bytes, which is not the 12 the record asks for, so it
        // fails like any other wrong length.
        r.emptyResult = ErrImage;
        r.extra = [](Env& env) {
            std::vector<uint8_t> image = payload(kDataSize, 0x30);
            // 11 and 13 are both refused: the image has to match the size exactly, not merely fit.
            // The buffer holds 13 bytes so that the larger size is also backed by real memory.
            for (uint32_t size : {kDataSize - 1, kDataSize + 1}) {
                std::vector<uint8_t> buf(kDataSize + 1, kSentinel);
                DataRecord rec{0, size, buf.data()};
                EXPECT_EQ(env.conn->GetImage(&rec), ErrImage) << size;
                // On failure the record's size is set to 0, so a host that reads it finds no
                // bytes.
                EXPECT_EQ(rec.size, 0u);
                EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == kSentinel; }));
            }
            std::vector<uint8_t> buf(kDataSize);
            DataRecord rec{0, kDataSize, buf.data()};
            EXPECT_EQ(env.conn->GetImage(&rec), ErrNone);
            EXPECT_EQ(buf, image);
            env.cam.clearReceived();
            // A null record is refused before anything goes to the camera, which the empty request
            // list confirms.
            EXPECT_EQ(env.conn->GetImage(nullptr), ErrInvalidArgument);
            EXPECT_TRUE(env.cam.requests().empty());
        };
        t.push_back(r);
    }
    {
        // 15, 16: the record's block grown to the image, and released again.
        const std::u16string file = u"DSC01234.JPG";
        Row r = otherRow(15, "GetImageAndInfo", 0x1009, {0xFFFFC003}, false, {}, ErrImage,
                         [](IDeviceConnection* c) {
                             // The block comes from malloc because the slot may replace or free
                             // it. Four bytes are far too few for the 3000-byte image, so a
                             // success has to bring a larger block.
                             DataRecord rec{0, 4, static_cast<uint8_t*>(std::malloc(4))};
                             ImageInfoRecord info{};
                             ImageInfoRecord* p = &info;
                             uint32_t result = c->GetImageAndInfo(&rec, &p);
                             if (result != ErrNone) {
                                 // A failed call has already given the block back and cleared the
                                 // record, so the release below finds nothing to free.
                                 EXPECT_EQ(rec.data, nullptr);
                                 EXPECT_EQ(rec.size, 0u);
                             }
                             c->ReleaseImageData(&rec);
                             return result;
                         });
        r.emptyResult = ErrImage;
        std::vector<uint8_t> image = payload(3000, 0x11);
        // One container holds both the image and its information dataset, so a single request
        // fills both records.
        r.successData = emu::buildImageWithInfo(image, 0x3801, file);
        r.extra = [image, file](Env& env) {
            DataRecord rec{0, 4, static_cast<uint8_t*>(std::malloc(4))};
            ImageInfoRecord info;
            std::memset(&info, 0, sizeof(info));
            ImageInfoRecord* p = &info;
            ASSERT_EQ(env.conn->GetImageAndInfo(&rec, &p), ErrNone);
            ASSERT_EQ(rec.size, image.size());
            ASSERT_NE(rec.data, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(rec.data, rec.data + rec.size), image);
            EXPECT_EQ(std::u16string(info.name, file.size()), file);
            EXPECT_EQ(info.objectFormat, 0x3801u);
            EXPECT_EQ(info.objectSize, image.size());
            env.conn->ReleaseImageData(&rec);  // slot 16
            EXPECT_EQ(rec.data, nullptr);
            // The embedded dataset claims another size: the record tells the size of the image it got.
            std::vector<uint8_t> claim = emu::buildImageWithInfo(image, 0x3801, file);
            uint32_t other = 99;
            // The dataset follows the 12-byte header and the image, and its size field lies 8
            // bytes in: for 3000 image bytes that is offset 3020. The name and format stay valid,
            // so only the size contradicts the image.
            std::memcpy(claim.data() + 12 + image.size() + 8, &other, 4);
            env.cam.setAnswer(0x1009, emu::Answer::withData(claim));
            // ReleaseImageData cleared the pointer, so the record needs a new block before it can
            // be used again.
            rec = DataRecord{0, 4, static_cast<uint8_t*>(std::malloc(4))};
            std::memset(&info, 0, sizeof(info));
            ASSERT_EQ(env.conn->GetImageAndInfo(&rec, &p), ErrNone);
            EXPECT_EQ(rec.size, image.size());
            EXPECT_EQ(info.objectSize, image.size());
            env.conn->ReleaseImageData(&rec);
            // A container whose image runs past the data it came in: nothing is copied.
            std::vector<uint8_t> bad = emu::buildImageWithInfo(image, 0x3801, file);
            uint32_t huge = 0x7FFFFFF0;
            // The field at byte 4 now announces far more than the container holds. The slot has to
            // compare it with the received length before it copies.
            std::memcpy(bad.data() + 4, &huge, 4);
            env.cam.setAnswer(0x1009, emu::Answer::withData(bad));
            rec = DataRecord{0, 4, static_cast<uint8_t*>(std::malloc(4))};
            EXPECT_EQ(env.conn->GetImageAndInfo(&rec, &p), ErrImage);
            // The four-byte block handed in is gone as well, so the host has nothing to release
            // after this failure.
            EXPECT_EQ(rec.data, nullptr);
            EXPECT_EQ(env.conn->GetImageAndInfo(nullptr, &p), ErrInvalidArgument);
        };
        t.push_back(r);
    }
    t.push_back(customRow(16, "ReleaseImageData", [](Env& env) {
        DataRecord rec{0, 8, static_cast<uint8_t*>(std::malloc(8))};
        env.conn->ReleaseImageData(&rec);
        EXPECT_EQ(rec.data, nullptr);
        env.conn->ReleaseImageData(&rec);  // nothing left to free
        env.conn->ReleaseImageData(nullptr);
    }));
    t.push_back(customRow(17, "SetTransferSetting", [](Env& env) {
        env.cam.clearReceived();
        // The setting is accepted inside the adaptor; the empty request list shows that the camera
        // is not told at this point.
        EXPECT_EQ(env.conn->SetTransferSetting(0x200000), ErrNone);
        EXPECT_TRUE(env.cam.requests().empty());
    }));
    {
        // 18: offset and length from the record; a reply longer than asked is never copied.
        Row r = otherRow(18, "GetImagePart", 0x101B, {0xFFFFC001, 100, kDataSize}, false, {}, ErrImage,
                         [](IDeviceConnection* c) {
                             // The record's first two members are the offset and the length, and
                             // they become the second and third request parameters: 100 and 12.
                             // After the call the size member holds the number of bytes that came.
                             std::vector<uint8_t> buf(kDataSize);
                             DataRecord rec{100, kDataSize, buf.data()};
                             return c->GetImagePart(&rec);
                         });
        r.emptyResult = ErrImage;
        r.extra = [](Env& env) {
            std::vector<uint8_t> buf(kCapacity, kSentinel);
            DataRecord rec{100, kDataSize, buf.data()};
            ASSERT_EQ(env.conn->GetImagePart(&rec), ErrNone);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kDataSize, payload(kDataSize, 0x30).begin()));
            EXPECT_EQ(rec.size, kDataSize);
            // A short answer succeeds with the record's size cut to the bytes that came.
            env.cam.setAnswer(0x101B, emu::Answer::withData(payload(kDataSize - 5, 2)));
            // The record is set up again because the call before wrote to its size. The camera now
            // sends 7 of the 12 bytes asked for, which is accepted, unlike in slot 14.
            rec = DataRecord{100, kDataSize, buf.data()};
            ASSERT_EQ(env.conn->GetImagePart(&rec), ErrNone);
            EXPECT_EQ(rec.size, kDataSize - 5);
            EXPECT_TRUE(
                std::equal(buf.begin(), buf.begin() + kDataSize - 5, payload(kDataSize - 5, 2).begin()));
            env.cam.setAnswer(0x101B, emu::Answer::withData(payload(kDataSize + 8, 1)));
            std::fill(buf.begin(), buf.end(), kSentinel);
            // Here 20 bytes come for the 12 asked. The check below covers the buffer from byte 12
            // on, the part that only an overlong copy would reach.
            rec = DataRecord{100, kDataSize, buf.data()};
            EXPECT_EQ(env.conn->GetImagePart(&rec), ErrImage);
            EXPECT_EQ(rec.size, 0u);
            EXPECT_TRUE(
                std::all_of(buf.begin() + kDataSize, buf.end(), [](uint8_t b) { return b == kSentinel; }));
            EXPECT_EQ(env.conn->GetImagePart(nullptr), ErrInvalidArgument);
        };
        t.push_back(r);
    }
    {
        // 19: the live-view size, asked of the camera once.
        Row r = otherRow(19, "GetLiveViewImageSize", 0x1008, {0xFFFFC002}, false, {}, 0,
                         [](IDeviceConnection* c) { return c->GetLiveViewImageSize(); });
        // The call returns a size, not a result code, so 0 stands for failure here as well as in
        // the fallback above.
        r.emptyResult = 0;
        r.otherSuccess = 4000;
        // The size comes from the dataset's object-size field, so the success answer is an
        // information dataset and not a frame.
        r.successData = imagingInfo(0x3801, 4000, u"");
        r.extra = [](Env& env) {
            env.cam.clearReceived();
            EXPECT_EQ(env.conn->GetLiveViewImageSize(), 4000u);
            EXPECT_TRUE(env.cam.requests().empty());  // answered from the cache
        };
        t.push_back(r);
    }
    {
        // 20: Access Denied by name; a frame larger than any before fails once.
        Row r = otherRow(20, "GetLiveView", 0x1009, {0xFFFFC002}, false, {kDenied}, ErrImage,
                         [](IDeviceConnection* c) {
                             std::vector<uint8_t> buf(kCapacity);
                             // receivedSize starts at 77, so the zero expected after ErrImage must
                             // have been written by the slot.
                             SizedDataRecord rec{0, kCapacity, buf.data(), 77, 0};
                             uint32_t result = c->GetLiveView(&rec);
                             if (result == ErrImage) {
                                 EXPECT_EQ(rec.size, 0u);
                                 EXPECT_EQ(rec.receivedSize, 0u);
                             }
                             return result;
                         });
        r.extra = [](Env& env) {
            std::vector<uint8_t> frame = payload(3000, 5);
            env.cam.setAnswer(0x1009, emu::Answer::withData(frame));
            std::vector<uint8_t> buf(6000, kSentinel);
            // The 3000-byte frame exactly fills the size in the record and stays below the 4000
            // bytes remembered from slot 19, so it passes on the first try.
            SizedDataRecord rec{0, 3000, buf.data(), 0, 0};
            ASSERT_EQ(env.conn->GetLiveView(&rec), ErrNone);
            EXPECT_EQ(rec.size, 3000u);
            EXPECT_EQ(rec.receivedSize, 3000u);
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
            std::fill(buf.begin(), buf.end(), kSentinel);
            // One byte less than the frame: the result is ErrOperationFailed, not ErrImage, and no
            // part of the frame is copied.
            rec = SizedDataRecord{0, 2999, buf.data(), 0, 0};
            EXPECT_EQ(env.conn->GetLiveView(&rec), ErrOperationFailed);
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == kSentinel; }));
            // 5000 bytes exceed the remembered 4000, so the first call fails although the host's
            // 6000 would be enough. That failure raises the remembered size, the repeated call
            // succeeds, and slot 19 then reports 5000 without a new dataset.
            env.cam.setAnswer(0x1009, emu::Answer::withData(payload(5000, 6)));
            rec = SizedDataRecord{0, 6000, buf.data(), 0, 0};
            EXPECT_EQ(env.conn->GetLiveView(&rec), ErrImage);  // larger than every frame before
            rec = SizedDataRecord{0, 6000, buf.data(), 0, 0};
            EXPECT_EQ(env.conn->GetLiveView(&rec), ErrNone);
            EXPECT_EQ(rec.receivedSize, 5000u);
            EXPECT_EQ(env.conn->GetLiveViewImageSize(), 5000u);
            EXPECT_EQ(env.conn->GetLiveView(nullptr), ErrInvalidArgument);
        };
        t.push_back(r);
    }
    t.push_back(customRow(21, "SetEventCallback", [](Env& env) {
        host::EventRecorder events;
        env.conn->SetEventCallback(events.context(), host::EventRecorder::function());
        ASSERT_TRUE(env.cam.sendEvent(0xC201, {1, 2, 3}));
        // A timeout is only noted and does not end the case, so the callback is always taken back
        // below before the recorder goes out of scope.
        EXPECT_TRUE(events.waitFor(1, 10000));
        env.conn->SetEventCallback(0, nullptr);
        ASSERT_FALSE(events.events().empty());
        // The context value comes back with the event, so the host can tell which of its objects
        // the event belongs to.
        EXPECT_EQ(events.events()[0], (host::RecordedEvent{events.context(), 0xC201, 1, 2, 3}));
    }));
    t.push_back(customRow(22, "Cancel", [](Env& env) {
        // The flag waits for the next idle second of a transaction, which then gives up.
        env.conn->Cancel();
        emu::Answer slow = emu::Answer::ok();
        // The answer is held back for 3 seconds and the call must return in under 2.9, so it
        // cannot have ended by receiving that answer.
        slow.delayMs = 3000;
        env.cam.setAnswer(0x9245, slow);
        static uint8_t d[2] = {1, 2};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(env.conn->ControlPTZF(1, d, 2), ErrOperationFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
        // Removes the delayed answer so that the next call is served at once. This row has
        // operation 0, so runRow would not clear it.
        env.cam.clearScript(0x9245);
        // The late answer to the cancelled request is passed over; the next one is answered.
        EXPECT_EQ(env.conn->ControlPTZF(1, d, 2), ErrNone);
    }));
    {
        Row r =
            otherRow(23, "SetSdkOsInfo", 0x9214, {}, false, {}, ErrSettingFailed, [](IDeviceConnection* c) {
                // The call takes no length, so the slot itself must know that the block has 38
                // bytes. The extra case checks that exactly these reach the camera.
                std::vector<uint8_t> info = payload(38, 0x40);
                return c->SetSdkOsInfo(info.data());
            });
        r.okData = false;
        r.extra = [](Env& env) {
            std::vector<uint8_t> info = payload(38, 0x40);
            env.cam.clearReceived();
            EXPECT_EQ(env.conn->SetSdkOsInfo(info.data()), ErrNone);
            auto req = lastRequest(env.cam, 0x9214);
            ASSERT_TRUE(req.has_value());
            EXPECT_EQ(req->dataOut, info);
        };
        t.push_back(r);
    }
    {
        // The host gives one argument and the camera gets three parameters. The first is a fixed
        // 2, the second is the argument, and the third depends on it: argument 0 sends 2, 0, 1 and
        // argument 5 sends 2, 5, 0.
        Row r = otherRow(24, "SetContentsTransferMode", 0x9212, {2, 0, 1}, false, {}, ErrSettingFailed,
                         [](IDeviceConnection* c) { return c->SetContentsTransferMode(0); });
        r.okData = false;
        r.extra = [](Env& env) {
            EXPECT_EQ(env.conn->SetContentsTransferMode(5), ErrNone);
            auto req = lastRequest(env.cam, 0x9212);
            ASSERT_TRUE(req.has_value());
            EXPECT_EQ(req->params, (std::vector<uint32_t>{2, 5, 0}));
        };
        t.push_back(r);
    }
    {
        Row r = getRow(25, "GetStorageIDs", 0x1004, {}, false, {},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut*) {
                           return c->GetStorageIDs(cap, buf);
                       });
        // With no size argument the host cannot see that nothing was copied, so the result has to
        // say it: a small buffer and an empty answer both give ErrGetFailed.
        r.hasSizeOut = false;
        r.sizeOnCapacity = false;
        r.emptyResult = ErrGetFailed;
        t.push_back(r);
    }
    {
        // These three slots report a signed 32-bit size, so -1 marks an untouched variable. The
        // row lambdas capture this helper by copy, because they run after the block has ended.
        auto i32 = [](std::function<uint32_t(int32_t*)> call, SizeOut* out) {
            int32_t size = -1;
            uint32_t r = call(&size);
            out->from<int32_t>(size, -1);
            return r;
        };
        Row r26 =
            getRow(26, "GetObjectHandles", 0x1007, {1, 2, 3}, false, {},
                   [i32](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                       return i32([&](int32_t* s) { return c->GetObjectHandles(1, 2, 3, cap, buf, s); }, out);
                   });
        r26.emptyResult = ErrGetFailed;
        t.push_back(r26);
        Row r27 = getRow(27, "GetObjectPropValue", 0x9803, {0x1234, 0xDC01}, false, {},
                         [i32](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                             return i32(
                                 [&](int32_t* s) {
                                     return c->GetObjectPropValue(0x1234, 0xDC01, static_cast<int32_t>(cap),
                                                                  buf, s);
                                 },
                                 out);
                         });
        r27.emptyResult = ErrGetFailed;
        t.push_back(r27);
        // The array's five values become the five request parameters in the same order; the count
        // argument says how many to send.
        Row r28 = getRow(28, "GetObjectPropList", 0x9805, {0x11, 0x22, 0x33, 0x44, 0x55}, false, {},
                         [i32](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                             return i32(
                                 [&](int32_t* s) { return c->GetObjectPropList(five, 5, cap, buf, s); }, out);
                         });
        r28.emptyResult = ErrGetFailed;
        t.push_back(r28);
    }
    {
        // 29: the host asks for `capacity` bytes; a camera sending more gets nothing copied.
        Row r = getRow(29, "GetContentsBody", 0x9211, {0x55, 2, 1, kCapacity}, false, {},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                           // The 64-bit offset 0x100000002 goes out as two parameters, low half 2
                           // and then high half 1, followed by the capacity. In the small-buffer
                           // round that last parameter is 11, not 64.
                           uint32_t got = 0xFFFFFFFF;
                           uint32_t r = c->GetContentsBody(0x55, 0x100000002ull, cap, buf, &got);
                           out->from<uint32_t>(got, 0xFFFFFFFF);
                           return r;
                       });
        r.sizeOnCapacity = false;
        t.push_back(r);
    }
    {
        // Sends 0x9803 like slot 27, but with the host's second argument as the second parameter
        // and with a record in place of a buffer and a size pointer.
        Row r = getRow(30, "GetThumbnail", 0x9803, {0x77, 2}, false, {},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                           return sizedRecordCall(
                               [&](SizedDataRecord* rec) { return c->GetThumbnail(0x77, 2, rec); }, cap, buf,
                               out);
                       });
        r.sizeOnCapacity = false;
        r.emptyResult = ErrGetFailed;
        t.push_back(r);
    }
    // Slots 31, 32 and 33 use the same handle 0xFFFFC004: information about the file, reading it
    // and writing it, each with an operation of its own.
    t.push_back(infoRow(31, "GetSetupFileInfo", 0xFFFFC004, {}, ErrCommandFailed,
                        &IDeviceConnection::GetSetupFileInfo));
    {
        Row r = getRow(
            32, "GetSetupFile", 0x1009, {0xFFFFC004}, true, {kBusy},
            [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                return sizedRecordCall([&](SizedDataRecord* rec) { return c->GetSetupFile(rec); }, cap, buf,
                                       out);
            },
            ErrImage);
        r.sizeOnCapacity = false;
        // A file that does not fit is kept apart from a camera failure, which gives ErrImage, so
        // the host can react to each in its own way.
        r.capacityResult = ErrOperationFailed;
        r.extra = [](Env& env) { EXPECT_EQ(env.conn->GetSetupFile(nullptr), ErrInvalidArgument); };
        t.push_back(r);
    }
    t.push_back(setRow(33, "SetSetupFile", 0x100D, {0xFFFFC004}, true, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetSetupFile(d, n); }));
    // Four results keep their names here; 0x2002, 0xA102, 0xA103, 0x200F and 0xA106 all end as
    // ErrOperationFailed.
    t.push_back(
        setRow(34, "SetUploadData", 0x921A, {0x31}, true, {kA105, kBusy, kInvalid, kA104}, ErrOperationFailed,
               [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetUploadData(0x31, d, n); }));
    t.push_back(setRow(
        35, "ControlUploadData", 0x921B, {0x32}, true, {kA105, kBusy, kInvalid, kA104}, ErrOperationFailed,
        [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->ControlUploadData(0x32, d, n); }));
    // The buffer parameter is a u64 pointer but the capacity counts bytes: with 64 given the 12
    // data bytes fit, and with 11 they do not. Slots 37, 51 and 59 take their buffers in the same
    // way.
    t.push_back(getRow(36, "GetDisplayStringList", 0x9215, {3}, true, {kBusy},
                       GET64(c->GetDisplayStringList(3, cap, reinterpret_cast<uint64_t*>(buf), &size))));
    t.push_back(getRow(37, "GetLensInformation", 0x9223, {4}, true, {kBusy},
                       GET64(c->GetLensInformation(4, cap, reinterpret_cast<uint64_t*>(buf), &size))));
    {
        // 38: a fixed 16384-byte host block.
        Row r = otherRow(38, "GetOperationResultsSupported", 0x922F, {}, true, {kBusy}, ErrGetFailed,
                         [](IDeviceConnection* c) {
                             std::vector<uint8_t> buf(16384);
                             // Starts at 5, so the 0 expected after ErrGetFailed shows that the
                             // slot cleared it.
                             uint32_t size = 5;
                             uint32_t r = c->GetOperationResultsSupported(buf.data(), &size);
                             if (r == ErrGetFailed) {
                                 EXPECT_EQ(size, 0u);
                             }
                             return r;
                         });
        r.extra = [](Env& env) {
            // The slot gets no capacity and must keep to 16384 bytes by itself. The 16 extra bytes
            // catch a write past that limit.
            std::vector<uint8_t> buf(16384 + 16, kSentinel);
            uint32_t size = 0;
            EXPECT_EQ(env.conn->GetOperationResultsSupported(buf.data(), &size), ErrNone);
            EXPECT_EQ(size, kDataSize);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kDataSize, payload(kDataSize, 0x30).begin()));
            // One byte more than the block holds. The whole answer is refused, and the copy is not
            // cut to fit.
            env.cam.setAnswer(0x922F, emu::Answer::withData(payload(16385, 3)));
            std::fill(buf.begin(), buf.end(), kSentinel);
            EXPECT_EQ(env.conn->GetOperationResultsSupported(buf.data(), &size), ErrOperationFailed);
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == kSentinel; }));
        };
        t.push_back(r);
    }
    t.push_back(infoRow(39, "GetFTPTransferSettingFileInfo", 0xFFFFC005, {kA102, kA103, kBusy}, ErrGetFailed,
                        &IDeviceConnection::GetFTPTransferSettingFileInfo));
    {
        Row r = getRow(40, "GetFTPTransferSettingFile", 0x1009, {0xFFFFC005}, true, {kA102, kA103, kBusy},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
                           return sizedRecordCall(
                               [&](SizedDataRecord* rec) {
                                   uint32_t r = c->GetFTPTransferSettingFile(rec);
                                   // A file that is too large gives ErrOperationFailed and is left
                                   // out of this check; after every other failure the record's
                                   // size must be 0.
                                   if (r != ErrNone && r != ErrOperationFailed) {
                                       EXPECT_EQ(rec->size, 0u);
                                   }
                                   return r;
                               },
                               cap, buf, out);
                       });
        r.sizeOnCapacity = false;
        r.capacityResult = ErrOperationFailed;
        t.push_back(r);
    }
    t.push_back(setRow(
        41, "SetFTPTransferSettingFile", 0x100D, {0xFFFFC005}, true, {kA102, kA103, kA105, kBusy, kInvalid},
        ErrSettingFailed,
        [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetFTPTransferSettingFile(d, n); }));
    // The parameter 1 is not an argument of the call: the slot adds it. The same holds for the 0
    // of slot 45 and the 1 of slots 46 and 52.
    t.push_back(setRow(
        42, "SetFTPSettingFilePassword", 0x920F, {1}, true, {kA102, kA103, kBusy}, ErrOperationFailed,
        [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetFTPSettingFilePassword(d, n); }));
    t.push_back(getRow(43, "GetFTPSettingList", 0x921F, {}, true, {kBusy},
                       GET64(c->GetFTPSettingList(cap, buf, &size))));
    t.push_back(
        setRow(44, "SetFTPSettingList", 0x9220, {}, true, {kBusy}, ErrOperationFailed,
               [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetFTPSettingList(d, n); }));
    t.push_back(
        getRow(45, "GetFTPJobList", 0x9217, {0}, true, {kBusy}, GET64(c->GetFTPJobList(cap, buf, &size))));
    // Slots 46 and 47 send the same operation and differ in the first parameter: 46 always sends
    // 1, and 47 sends the host's own value.
    t.push_back(setRow(46, "SetFTPJobList", 0x9218, {1}, true, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetFTPJobList(d, n); }));
    {
        Row r = setRow(47, "DeleteSuspendResumeFTPJobList", 0x9218, {2, 9}, true, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           return c->DeleteSuspendResumeFTPJobList(2, 9, d, n);
                       });
        r.extra = [](Env& env) {
            uint8_t d[1] = {1};
            // With 3 as the first argument the second one, 9, is dropped and a single parameter
            // goes out. With 2, as in the common rounds, both are sent.
            EXPECT_EQ(env.conn->DeleteSuspendResumeFTPJobList(3, 9, d, 1), ErrNone);
            auto req = lastRequest(env.cam, 0x9218);
            ASSERT_TRUE(req.has_value());
            EXPECT_EQ(req->params, (std::vector<uint32_t>{3}));
        };
        t.push_back(r);
    }
    {
        // 48: both response parameters reach the host only when exactly two came back.
        Row r = setRow(48, "SetFTPSettingListWithResult", 0x9230, {0x41}, false, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           uint32_t a = 0, b = 0;
                           return c->SetFTPSettingListWithResult(0x41, d, n, &a, &b);
                       });
        r.extra = [](Env& env) {
            uint8_t d[2] = {1, 2};
            // Two answers with different parameter counts: 5 and 6 arrive in a and b. The single 9
            // that follows leaves both at 0, and the call still succeeds.
            emu::Answer two = emu::Answer::ok();
            two.params = {5, 6};
            env.cam.setAnswer(0x9230, two);
            uint32_t a = 0, b = 0;
            EXPECT_EQ(env.conn->SetFTPSettingListWithResult(0x41, d, 2, &a, &b), ErrNone);
            EXPECT_EQ(a, 5u);
            EXPECT_EQ(b, 6u);
            emu::Answer one = emu::Answer::ok();
            one.params = {9};
            env.cam.setAnswer(0x9230, one);
            a = b = 0;
            EXPECT_EQ(env.conn->SetFTPSettingListWithResult(0x41, d, 2, &a, &b), ErrNone);
            EXPECT_EQ(a, 0u);
            EXPECT_EQ(b, 0u);
        };
        t.push_back(r);
    }
    t.push_back(getRow(49, "GetPresetInfoList", 0x9231, {}, true, {kBusy},
                       GET64(c->GetPresetInfoList(cap, buf, &size))));
    // No busy rule and nothing listed: 0x2019 counts as an empty success, and every other failure
    // answer gives ErrGetFailed.
    t.push_back(getRow(50, "GetOSDImage", 0x9238, {}, false, {}, GET64(c->GetOSDImage(cap, buf, &size))));
    t.push_back(getRow(51, "GetDisplayFTPResult", 0x9233, {6}, true, {kBusy},
                       GET64(c->GetDisplayFTPResult(6, cap, reinterpret_cast<uint64_t*>(buf), &size))));
    t.push_back(getRow(52, "GetRestrictionInfo", 0x9239, {1}, true, {kBusy},
                       GET64(c->GetRestrictionInfo(cap, buf, &size))));
    t.push_back(getRow(53, "GetDeviceDescriptionFile", 0x923A, {2}, false, {},
                       GET64(c->GetDeviceDescriptionFile(2, cap, buf, &size))));
    t.push_back(getRow(54, "GetCapturedDateList", 0x923B, {7}, true, {kBusy, kInvalid},
                       GET64(c->GetCapturedDateList(7, cap, buf, &size))));
    // 55-57: the capacity counts as 32 bits; the high half of each u64 argument is dropped.
    t.push_back(getRow(55, "GetContentsInfoList", 0x923C, {1, 2, 3, 4, 5}, true, {kBusy, kInvalid},
                       GET64(c->GetContentsInfoList(1, 2, 3, 0x100000004ull, 0x200000005ull,
                                                    (1ull << 32) + cap, buf, &size))));
    {
        // The last argument is optional: the null given here must not disturb the call, and the
        // extra case passes a real pointer.
        Row r = getRow(
            56, "GetContentsData", 0x923D, {1, 2, 3, 4, 5}, true, {kBusy, kInvalid},
            GET64(c->GetContentsData(1, 2, 0x100000003ull, 4, 5, (1ull << 32) + cap, buf, &size, nullptr)));
        r.successParams = {0x10, 0x2};
        r.extra = [](Env& env) {
            std::vector<uint8_t> buf(kCapacity);
            uint64_t size = 0, extra = 0;
            EXPECT_EQ(env.conn->GetContentsData(1, 2, 3, 4, 5, kCapacity, buf.data(), &size, &extra),
                      ErrNone);
            // The two response parameters are joined into one 64-bit value with the low half
            // first: 0x10 and 0x2 give 0x200000010.
            EXPECT_EQ(extra, 0x200000010ull);
        };
        t.push_back(r);
    }
    t.push_back(getRow(57, "GetContentsCompressedData", 0x923E, {1, 2, 3}, true, {kBusy, kInvalid},
                       GET64(c->GetContentsCompressedData(1, 2, 3, (1ull << 32) + cap, buf, &size))));
    {
        Row r = setRow(58, "ControlPlayback", 0x9243, {0x58}, true, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           uint32_t a = 0, b = 0;
                           return c->ControlPlayback(0x58, d, n, &a, &b);
                       });
        r.successParams = {3, 4};
        r.extra = [](Env& env) {
            uint8_t d[1] = {1};
            uint32_t a = 0, b = 0;
            // No answer is set here because the one from the success round, with its parameters 3
            // and 4, is still in place.
            EXPECT_EQ(env.conn->ControlPlayback(0x58, d, 1, &a, &b), ErrNone);
            EXPECT_EQ(a, 3u);
            EXPECT_EQ(b, 4u);
        };
        t.push_back(r);
    }
    // The argument 9 stands behind the buffer in the call and is the request's only parameter.
    t.push_back(getRow(59, "GetMoviePlaybackInfo", 0x9244, {9}, true, {kBusy},
                       GET64(c->GetMoviePlaybackInfo(cap, reinterpret_cast<uint64_t*>(buf), 9, &size)),
                       ErrOperationFailed));
    // This slot takes its length as a single byte, and the ten bytes of the common rounds fit into
    // it.
    t.push_back(setRow(60, "RequestFirmwareUpdateCheck", 0x9227, {}, true, {kBusy}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           return c->RequestFirmwareUpdateCheck(d, static_cast<uint8_t>(n));
                       }));
    {
        Row r = otherRow(61, "SetFirmwareUpdateMode", 0x9228, {1, 2}, true, {kBusy}, ErrOperationFailed,
                         [](IDeviceConnection* c) { return c->SetFirmwareUpdateMode(1, 2); });
        r.okData = false;
        t.push_back(r);
    }
    // Written out because the size is 32 bits wide here, while GET64 passes a 64-bit variable.
    t.push_back(getRow(
        62, "GetFirmwareUpdaterInfo", 0x9247, {}, false, {kBusy},
        [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut* out) {
            uint32_t size = 0xFFFFFFFF;
            uint32_t r = c->GetFirmwareUpdaterInfo(cap, buf, &size);
            out->from<uint32_t>(size, 0xFFFFFFFF);
            return r;
        },
        ErrOperationFailed));
    // The 64-bit second argument is split into two parameters with the low half first, so
    // 0x100000010 is seen as 0x10 and 1. The last two arguments follow unchanged.
    t.push_back(setRow(63, "UploadPartialData", 0x9229, {0x63, 0x10, 1, 7, 8}, true,
                       {kA105, kBusy, kA106, kA104}, ErrOperationFailed,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           return c->UploadPartialData(0x63, 0x100000010ull, d, n, 7, 8);
                       }));
    t.push_back(
        setRow(64, "ControlPTZF", 0x9245, {0x64}, false, {kBusy}, ErrOperationFailed,
               [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->ControlPTZF(0x64, d, n); }));
    t.push_back(
        setRow(65, "PresetPTZF", 0x9246, {0x65}, false, {kBusy}, ErrOperationFailed,
               [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->PresetPTZF(0x65, d, n); }));
    {
        Row r =
            setRow(66, "SetTimeZoneSetting", 0x9249, {}, true, {kBusy}, ErrOperationFailed,
                   [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetTimeZoneSetting(d, n); });
        // 0x201D gives ErrInvalidParameter in this slot, while slot 67 lists the same result and
        // so gives ErrDeviceInvalidParameter.
        r.overrides = {{kInvalid, ErrInvalidParameter}};
        t.push_back(r);
    }
    t.push_back(getRow(67, "GetTimeZoneSetting", 0x9248, {}, true, {kBusy, kInvalid},
                       GET64(c->GetTimeZoneSetting(cap, buf, &size)), ErrOperationFailed));
    {
        // The camera sees the two arguments in reverse order: the call passes 1 and 2, the request
        // carries 2 and 1.
        Row r = otherRow(68, "DeleteRemoteTransferContentsFile", 0x9250, {2, 1}, true, {kBusy},
                         ErrOperationFailed,
                         [](IDeviceConnection* c) { return c->DeleteRemoteTransferContentsFile(1, 2); });
        r.okData = false;
        t.push_back(r);
    }
    // The parameter list comes from the host as an array with its length, so the request repeats
    // the three values 9, 8, 7 in order.
    t.push_back(getRow(69, "DownloadData", 0x921D, {9, 8, 7}, true, {kBusy},
                       GET64(c->DownloadData(three, 3, cap, buf, &size))));
    t.push_back(
        setRow(70, "SetEframingInfo", 0x922A, {}, false, {kBusy, kA106}, ErrOperationFailed,
               [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->SetEframingInfo(d, n); }));
    {
        Row r = getRow(71, "GetSingleProperty", 0x9251, {0xD2C1}, false, {},
                       [](IDeviceConnection* c, uint32_t cap, uint8_t* buf, SizeOut*) {
                           return c->GetSingleProperty(0xD2C1, static_cast<int32_t>(cap), buf);
                       });
        r.hasSizeOut = false;
        r.sizeOnCapacity = false;
        // As in slot 7, a buffer that is too small still gives ErrNone; the untouched buffer is
        // the only sign that the value did not fit.
        r.capacityResult = ErrNone;
        t.push_back(r);
    }
    t.push_back(customRow(75, "GetHttpLiveViewBufferSize", [](Env& env) {
        EXPECT_EQ(env.conn->GetHttpLiveViewBufferSize(), 307200u);
        // The first call trusts the class declaration and this one only the position, so the two
        // together tie slot number 75 to this function.
        EXPECT_EQ(callSlot<uint32_t>(env.conn, 75), 307200u);  // the table position the host uses
    }));
    t.push_back(getRow(77, "GetStreamingSettingList", 0x9241, {}, true, {kBusy},
                       GET64(c->GetStreamingSettingList(cap, buf, &size))));
    {
        // 78: b bytes of data; the camera's single response parameter comes back through the pointer.
        Row r = setRow(78, "SetStreamingSettingList", 0x9242, {0x78}, true, {kBusy, kInvalid, kA106, kA104},
                       ErrOperationFailed, [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           uint32_t out = 0;
                           // The length comes before the data pointer here, the reverse of most
                           // other slots that send a block.
                           return c->SetStreamingSettingList(0x78, n, d, &out);
                       });
        r.extra = [](Env& env) {
            emu::Answer one = emu::Answer::ok();
            one.params = {42};
            env.cam.setAnswer(0x9242, one);
            uint8_t d[3] = {1, 2, 3};
            uint32_t out = 0;
            EXPECT_EQ(env.conn->SetStreamingSettingList(0x78, 3, d, &out), ErrNone);
            EXPECT_EQ(out, 42u);
        };
        t.push_back(r);
    }
    t.push_back(customRow(79, "GetExtDeviceInfoData", [](Env& env) {
        env.cam.clearReceived();
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(env.conn->GetExtDeviceInfoData(&data, &size), ErrNone);
        ASSERT_GE(size, 2u);
        // The first two bytes hold a number with its low byte first: 300 is stored as 2C 01. The
        // adaptor already has the block, so no request may be seen.
        EXPECT_EQ(data[0] | data[1] << 8, 300);
        EXPECT_TRUE(env.cam.requests().empty());
    }));
    t.push_back(customRow(80, "IsOperationSupported", [](Env& env) {
        env.cam.clearReceived();
        EXPECT_TRUE(env.conn->IsOperationSupported(0x9245));
        EXPECT_FALSE(env.conn->IsOperationSupported(0x1234));
        // The answer is looked up in the camera's device information, so the calls above must have
        // sent 0x1001, with a single parameter 0.
        auto req = lastRequest(env.cam, 0x1001);
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(req->params, (std::vector<uint32_t>{0}));
        emu::CameraConfig cfg;
        // A short list: its last code is found, a code after it is not.
        cfg.operations = {0x1001, 0x9245, 0x9246};
        env.cam.setAnswer(0x1001, emu::Answer::withData(emu::buildDeviceInfo(cfg)));
        EXPECT_TRUE(env.conn->IsOperationSupported(0x9246));
        EXPECT_FALSE(env.conn->IsOperationSupported(0x9247));
        // A list longer than the block: the codes that fit are searched, the rest are not.
        cfg.operations.clear();
        // The codes run from 0xA000 to 0xA000 + 8999, which still fits in 16 bits, so no code
        // appears twice. Indexes 0 to 8189 fit in the block, 8190 codes in all.
        for (uint32_t i = 0; i < 9000; ++i) cfg.operations.push_back(static_cast<uint16_t>(0xA000 + i));
        env.cam.setAnswer(0x1001, emu::Answer::withData(emu::buildDeviceInfo(cfg)));
        EXPECT_TRUE(env.conn->IsOperationSupported(0xA000 + 8189));   // the last code that fits
        EXPECT_FALSE(env.conn->IsOperationSupported(0xA000 + 8190));  // the first one past the block
        // A count that runs past the dataset: the list cannot be read.
        cfg.operations = {0x1001, 0x9245, 0x9246};
        std::vector<uint8_t> info = emu::buildDeviceInfo(cfg);
        // Finds the operation count in the dataset. Byte 8 is the length of the vendor text; its
        // characters take 2 bytes each, and another 2-byte field follows. With an empty text the
        // count lies at offset 11.
        size_t countAt = 11 + 2 * size_t{info[8]};
        uint32_t count = 0;
        std::memcpy(&count, info.data() + countAt, 4);
        // Reading back the 3 codes just listed proves that the offset is right before the field is
        // overwritten.
        ASSERT_EQ(count, 3u);
        uint32_t huge = 0xFFFFFFFF;
        std::memcpy(info.data() + countAt, &huge, 4);
        env.cam.setAnswer(0x1001, emu::Answer::withData(info));
        // Even a code that really is in the list is reported as unsupported, because the list as a
        // whole is refused. A failing camera answer below has the same effect.
        EXPECT_FALSE(env.conn->IsOperationSupported(0x9246));
        env.cam.setAnswer(0x1001, emu::Answer::code(0x2002));
        EXPECT_FALSE(env.conn->IsOperationSupported(0x9245));
        // The row has operation 0, so the case removes its own answers; otherwise later requests
        // for 0x1001 would still get the failure code.
        env.cam.clearScript(0x1001);
    }));
    // Nothing is listed, so every failure answer gives ErrSyncRelease except 0x2019, which without
    // the busy rule counts as success. Slot 82 follows the same pattern.
    t.push_back(setRow(
        81, "ControlSynchronizedRelease", 0x9235, {}, false, {}, ErrSyncRelease,
        [](IDeviceConnection* c, uint8_t* d, uint32_t n) { return c->ControlSynchronizedRelease(d, n); }));
    t.push_back(setRow(82, "SendSynchronizedReleaseInformation", 0x9236, {}, false, {}, ErrSyncRelease,
                       [](IDeviceConnection* c, uint8_t* d, uint32_t n) {
                           return c->SendSynchronizedReleaseInformation(d, n);
                       }));
    {
        // 83: the received block is handed to the host, which frees it.
        Row r = otherRow(83, "GetSynchronizedReleaseInformation", 0x9237, {}, false, {}, ErrImage,
                         [](IDeviceConnection* c) {
                             // The block's address comes back as a 64-bit number. It stays 0 when
                             // the slot hands out nothing, and free accepts a null pointer, so the
                             // same line serves success and failure.
                             uint64_t data = 0, size = 0;
                             uint32_t r = c->GetSynchronizedReleaseInformation(&data, &size);
                             std::free(reinterpret_cast<void*>(data));
                             return r;
                         });
        r.emptyResult = ErrImage;
        r.extra = [](Env& env) {
            uint64_t data = 0, size = 0;
            // The assertions on the result and on the size come before the block is read, because
            // the address is usable only after a success.
            ASSERT_EQ(env.conn->GetSynchronizedReleaseInformation(&data, &size), ErrNone);
            ASSERT_EQ(size, kDataSize);
            auto* block = reinterpret_cast<uint8_t*>(data);
            EXPECT_EQ(std::vector<uint8_t>(block, block + size), payload(kDataSize, 0x30));
            std::free(block);
        };
        t.push_back(r);
    }
    {
        Row r =
            getRow(84, "GetDeviceLog", 0x9213, {1}, false, {}, GET64(c->GetDeviceLog(1, buf, cap, &size)));
        r.sizeOnCapacity = false;
        // A buffer that is too small is reported as a wrong argument here, not as ErrGetFailed.
        // Note also that this call takes the buffer before the capacity.
        r.capacityResult = ErrInvalidParameter;
        r.extra = [](Env& env) {
            std::vector<uint8_t> buf(kCapacity);
            uint64_t size = 0;
            env.cam.clearReceived();
            // A capacity of 0 and a missing size pointer are refused before any request goes out,
            // unlike a small but nonzero capacity, which is found too small only after the camera
            // has answered.
            EXPECT_EQ(env.conn->GetDeviceLog(1, buf.data(), 0, &size), ErrInvalidParameter);
            EXPECT_EQ(env.conn->GetDeviceLog(1, buf.data(), kCapacity, nullptr), ErrInvalidParameter);
            EXPECT_TRUE(env.cam.requests().empty());
        };
        t.push_back(r);
    }
    t.push_back(customRow(85, "GetAdaptorParameters", [](Env& env) {
        AdaptorParameterRecord rec;
        std::memset(&rec, 0xEE, sizeof(rec));
        env.conn->GetAdaptorParameters(&rec);
        const auto* b = reinterpret_cast<const uint8_t*>(&rec);
        auto u64 = [&](size_t off) {
            uint64_t v;
            // The values are read by byte offset, so the check depends on the record's layout in
            // memory and not on its member names.
            std::memcpy(&v, b + off, 8);
            return v;
        };
        EXPECT_EQ(u64(0), 1000u);
        EXPECT_EQ(u64(32), 1u);
        EXPECT_EQ(u64(56), 16000u);
        EXPECT_EQ(u64(64), 100u);
        // The slot writes four of the nine values. The other five must still hold the EE filling,
        // so a host's own values at these offsets survive the call.
        for (size_t off : {8u, 16u, 24u, 40u, 48u}) EXPECT_EQ(u64(off), 0xEEEEEEEEEEEEEEEEull) << off;
    }));
    for (int slot : {86, 87}) {
        t.push_back(customRow(
            slot, slot == 86 ? "CheckContentsTransferSupport" : "CheckMediaServerSupport", [slot](Env& env) {
                const std::string tag =
                    slot == 86 ? "X_PTP_ContentsTransferSupport" : "X_PTP_MediaServerSupport";
                // The text between the tags counts as enabled when it is the beginning of Enable,
                // so an empty text and En both give 1. Enabled is longer than the word and gives
                // 0, as Disable does. If either tag is missing, the result is false.
                struct Case {
                    std::string text;
                    bool found;
                    uint8_t enabled;
                } cases[] = {{"<" + tag + ">Enable</" + tag + ">", true, 1},
                             {"a<" + tag + "></" + tag + ">b", true, 1},
                             {"<" + tag + ">En</" + tag + ">", true, 1},
                             {"<" + tag + ">Disable</" + tag + ">", true, 0},
                             {"<" + tag + ">Enabled</" + tag + ">", true, 0},
                             {"<" + tag + ">Enable", false, 0},
                             {"Enable</" + tag + ">", false, 0},
                             {"", false, 0}};
                for (const Case& k : cases) {
                    // Starts at 7, so the 0 expected when no tag is found must have been written
                    // by the slot.
                    uint8_t enabled = 7;
                    bool found = callSlot<bool>(env.conn, slot, k.text.c_str(), &enabled);
                    EXPECT_EQ(found, k.found) << k.text;
                    EXPECT_EQ(enabled, k.enabled) << k.text;
                }
            }));
    }
    return t;
}

class SlotsTable : public HostSide {};

// Runs all rows over one camera and one connection, then checks that no slot was forgotten.
// Because the connection is shared, what a row leaves behind, such as the remembered live-view
// size, is visible to the rows after it.
TEST_F(SlotsTable, EverySlotAgainstTheCamera) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()));
    ASSERT_NE(conn, nullptr);
    Env env{cam, conn};
    std::vector<Row> table = slotTable();
    std::vector<int> covered;
    for (const Row& row : table) {
        runRow(env, row);
        // Noted after the row has run and whether or not its checks passed, so the list below
        // reports missing rows, not failed ones.
        covered.push_back(row.slot);
    }
    // Every slot from 7 to 87 has a row, the HTTP live-view slots 72-74 and 76 aside.
    std::vector<int> wanted;
    for (int s = 7; s <= 87; ++s)
        if (s < 72 || s == 75 || s > 76) wanted.push_back(s);
    // set_difference needs both ranges sorted. wanted is built in rising order, while covered
    // follows the order of the table.
    std::sort(covered.begin(), covered.end());
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    std::vector<int> missing;
    std::set_difference(wanted.begin(), wanted.end(), covered.begin(), covered.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << "slots without a row: " << ::testing::PrintToString(missing);
    // Released while the camera is still running, since the camera is a local object and goes away
    // at the end of this test.
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

}  // namespace
