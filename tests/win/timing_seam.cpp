// Built into the Windows tests' own copy of the DLL (seam/Ts_PTP_IP.dll), never into the one that ships:
// a host under Wine shortens the long waits through this export, as the Linux tests do through the
// timing structs they link in. Set before the first Connect; 1 when the name is known.
#include <cstdint>
#include <cstring>

#include "ptpip/operations.h"
#include "ptpip/ptpip_connection.h"

extern "C" uint32_t TsTestTiming(const char* name, uint32_t value) {
    struct Entry {
        const char* name;
        uint32_t* field;
    } const entries[] = {
        {"transactionMs", &ts::operationTiming().transactionMs},
        {"longTransactionMs", &ts::operationTiming().longTransactionMs},
        {"stallMs", &ts::ptpipTiming().stallMs},
        {"selectSliceMs", &ts::ptpipTiming().selectSliceMs},
    };
    for (const Entry& e : entries) {
        if (name && std::strcmp(name, e.name) == 0) {
            *e.field = value;
            return 1;
        }
    }
    return 0;
}
