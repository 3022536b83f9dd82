// The DeviceInfo dataset and its supported-operation list, as the session opening and the on-demand
// list read use them: parse, walk every code, search for a code, and copy the list into a block.
#include <cstring>

#include "fuzz_util.h"
#include "ptpip/packets.h"

using namespace ts::ptpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = fuzz::exactCopy(data, size);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    DeviceInfoView v;
    if (!parseDeviceInfo(p, size, &v)) return 0;
    fuzz::check(v.operationsOffset + 4 + 2ull * v.operationCount <= size, "operation list inside dataset");
    uint32_t sum = 0;
    for (uint32_t i = 0; i < v.operationCount; ++i) sum += deviceInfoOperation(p, v, i);
    const bool has = deviceInfoHasOperation(p, v, 0x9216);
    (void)has;
    // The list as the supported-operation read hands it to the host: the codes that fit the block.
    static uint8_t block[16384];
    const uint32_t fits = (sizeof block - 4) / 2;
    const uint32_t copied = v.operationCount < fits ? v.operationCount : fits;
    writeU32(block, copied);
    std::memcpy(block + 4, p + v.operationsOffset + 4, 2 * static_cast<size_t>(copied));
    return static_cast<int>(sum & 0);
}
