#include "ptpip/ptpip_result.h"

#include <ostream>

namespace ts {

std::ostream& operator<<(std::ostream& os, PtpipResult r) {
    if (const char* name = ptpipResultName(r)) return os << name << " (" << toInt(r) << ")";
    return os << toInt(r);
}

}  // namespace ts
