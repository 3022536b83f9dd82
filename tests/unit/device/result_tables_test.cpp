// The tables that carry results across a boundary, checked against each other: a result added to one
// list and forgotten in the other fails here, not at a camera.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "device/result_mapping.h"
#include "device/slot_table.h"
#include "ptpip/ptpip_connection.h"
#include "ptpip/ptpip_result.h"
#include "ts_ptp_ip/device_connection.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;

TEST(ResultTables, HostCodesHaveDistinctNamesAndValues) {
    std::set<uint32_t> values;
    std::set<std::string> names;
    for (const ResultCodeInfo& r : kResultCodes) {
        EXPECT_TRUE(values.insert(r.code).second) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        EXPECT_EQ(resultCodeInfo(r.code), &r) << r.name;
        EXPECT_NE(std::string(r.meaning), "") << r.name;
    }
    EXPECT_EQ(resultCodeInfo(0x1234), nullptr);
}

TEST(ResultTables, TransportResultsHaveDistinctNamesAndValues) {
    std::set<int32_t> values;
    std::set<std::string> names;
    for (const ts::PtpipResultInfo& r : ts::kPtpipResults) {
        EXPECT_TRUE(values.insert(ts::toInt(r.result)).second) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        EXPECT_STREQ(ts::ptpipResultName(r.result), r.name);
        EXPECT_NE(std::string(r.meaning), "") << r.name;
    }
    EXPECT_EQ(ts::ptpipResultName(static_cast<ts::PtpipResult>(-21)), nullptr);
}

TEST(ResultTables, EveryTransportResultHasExactlyOneHostMapping) {
    for (const ts::PtpipResultInfo& r : ts::kPtpipResults) {
        int rows = 0;
        for (const HostMapping& m : kHostMappings) rows += m.result == r.result ? 1 : 0;
        EXPECT_EQ(rows, 1) << r.name;
    }
    // ... no row maps a value the transport never returns, and every code a row gives is a host code.
    for (const HostMapping& m : kHostMappings) {
        EXPECT_NE(ts::ptpipResultName(m.result), nullptr) << m.result;
        if (m.slotCode != 0) {
            EXPECT_NE(resultCodeInfo(m.slotCode), nullptr) << m.result;
        }
        EXPECT_NE(resultCodeInfo(m.connect.result), nullptr) << m.result;
        if (m.connect.stored != 0) {
            EXPECT_NE(resultCodeInfo(m.connect.stored), nullptr) << m.result;
        }
    }
}

TEST(ResultTables, ValuesOutsideTheListTakeTheDefaults) {
    const ts::PtpipResult outside[] = {static_cast<ts::PtpipResult>(-21), ts::kSessionDeviceInfoFailed};
    for (ts::PtpipResult r : outside) {
        EXPECT_EQ(slotFailureCode(r, ErrGetFailed), ErrGetFailed) << r;
        const ConnectFailure f = connectFailureFor(r);
        EXPECT_EQ(f.result, ErrConnection) << r;
        EXPECT_EQ(f.stored, 0u) << r;
        EXPECT_TRUE(f.fillOutputs) << r;
    }
    // A result without a code of its own falls back to the slot's default as well.
    EXPECT_EQ(slotFailureCode(ts::PTPIP_ERR_SEND, ErrImage), ErrImage);
    EXPECT_EQ(slotFailureCode(ts::PTPIP_ERR_DEVICE_BUSY, ErrImage), ErrDeviceBusy);
}

// Virtual-table index of a member function (Itanium C++ ABI on x86-64: a virtual member pointer holds
// 1 + the byte offset of its entry).
template <typename F>
long vtableIndex(F fn) {
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof(F) == sizeof(Raw));
    std::memcpy(&raw, &fn, sizeof raw);
    if ((raw.ptr & 1) == 0) return -1;
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

// The first entry after the host's slots: a slot added to IDeviceConnection moves it.
struct AfterTheSlots : IDeviceConnection {
    virtual void next();
};

TEST(ResultTables, EverySlotOfTheInterfaceHasItsDescriptor) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "member pointer layout checked on x86-64 only";
#else
    EXPECT_EQ(vtableIndex(&AfterTheSlots::next), static_cast<long>(kSlotCount));
    // Row n describes slot n, the function of that name.
#define TS_SLOT_CHECK(n, fn, fallback, size, passed)                             \
    EXPECT_EQ(vtableIndex(&IDeviceConnection::fn), static_cast<long>(n)) << #fn; \
    EXPECT_EQ(kSlotTable[n].slot, static_cast<uint32_t>(n)) << #fn;              \
    EXPECT_STREQ(kSlotTable[n].name, #fn);
    TS_DEVICE_SLOTS(TS_SLOT_CHECK)
#undef TS_SLOT_CHECK
#endif
}

TEST(ResultTables, SlotDescriptorsGiveHostCodes) {
    for (const SlotDescriptor& row : kSlotTable) {
        if (row.size == SizeRule::NoCode) {
            EXPECT_EQ(row.fallback, 0u) << row.name;
            EXPECT_EQ(row.passed.count, 0u) << row.name;
            continue;
        }
        if (row.fallback != kSlotNoExtDeviceInfo) {
            EXPECT_NE(resultCodeInfo(row.fallback), nullptr) << row.name;
        }
        // A result passed through has a code of its own; listing one without would change nothing.
        for (size_t i = 0; i < row.passed.count; ++i) {
            const ts::PtpipResult r = row.passed.results[i];
            EXPECT_NE(slotFailureCode(r, 0), 0u) << row.name << " " << r;
            EXPECT_EQ(slotFailure(row, r), slotFailureCode(r, 0)) << row.name;
        }
        EXPECT_EQ(slotResult(row, ts::PTPIP_OK), ErrNone) << row.name;
        EXPECT_EQ(slotFailure(row, ts::PTPIP_ERR_SEND), row.fallback) << row.name;
    }
}
