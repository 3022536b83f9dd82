// The common pattern of the catalogue's rows, shared by operations.cpp and operations_objects.cpp.
#pragma once

#include <cstdint>

#include "ptpip/operations.h"

namespace ts::ops {

constexpr uint32_t kMaxRequestParams = 5;
constexpr uint32_t kResponseDeviceBusy = 0x2019;

// How a row differs from the plain read or write.
enum RowRule : uint32_t {
    kBusyRule = 1u << 0,         // 0x2019 with a successful transaction gives PTPIP_ERR_DEVICE_BUSY
    kProgressLog = 1u << 1,      // log with the progress category instead of transport detail
    kTwoPlaceholders = 1u << 2,  // the log line prints transaction and result only
    kIdInPlaceOfCode = 1u << 3,  // the log line prints the first request parameter for the code
    kLongTimeout = 1u << 4,      // the long reply wait
    kPauseOnFailure = 1u << 5,   // pause after a failure
    kSizeBeforeBusy = 1u << 6,   // the size output is written before the busy rule applies
    kNoDataPhase = 1u << 7,      // a control sent without a data-out phase
    kOversizeIsOk = 1u << 8,     // a block beyond 32-bit sizes is reported as success with size 0
};

struct Row {
    uint16_t code;
    uint32_t rules;
    const char* line;  // printf format of the log line
};

uint32_t clampCount(const uint32_t* params, uint32_t count);
bool answeredBusy(const ptpipconnection& c, PtpipResult result);
// Writes the row's line: code (or first parameter), transaction and result, or transaction and result.
void logRow(const ptpipconnection& c, const Row& row, uint32_t first, PtpipResult result);

// One read transaction with the row's time-out, busy rule, size outputs, log line and pause.
PtpipResult runRead(ptpipconnection& c, const Row& row, const uint32_t* params, uint32_t count,
                    uint8_t** data, uint64_t* size64, uint32_t* size32, uint32_t* respParams,
                    uint32_t* respCount);
// One write (or control without data-out) with the row's busy rule and log line.
PtpipResult runWrite(ptpipconnection& c, const Row& row, const uint32_t* params, uint32_t count,
                     const void* data, uint64_t size, uint32_t* respParams, uint32_t* respCount);

}  // namespace ts::ops
