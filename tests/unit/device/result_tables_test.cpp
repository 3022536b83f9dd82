// The tables that carry results across a boundary, checked against each other: a result added to one
// list and forgotten in the other fails here, not at a camera.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device/result_mapping.h"
#include "ptpip/ptpip_connection.h"
#include "ptpip/ptpip_result.h"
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

// The slot table belongs here too: every slot of IDeviceConnection has a descriptor in the device
// layer's slot table (added with that table).
