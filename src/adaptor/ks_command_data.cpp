#include "ts_ptp_ip/ks_command_data.h"

#include <cstring>
#include <new>

#include "adaptor/ks_command_copy.h"
#include "platform/platform.h"

namespace vantor_kestrel {

bool copyCommandData(KsCommandData& target, const KsCommandData& source) {
    // Copying onto itself would drop the block for a fresh copy of the same bytes; keep it instead.
    if (&target == &source) return true;
    target.code = source.code;
    target.size = source.size;
    if (target.size == 0) {
        target.data = nullptr;
        return true;
    }
    // The host's heap: a slot may grow the block with realloc, and the host may free it.
    auto* block = static_cast<uint8_t*>(plat::hostMalloc(target.size));
    if (block == nullptr) return false;
    if (source.data != nullptr) {
        std::memcpy(block, source.data, target.size);
    } else {
        std::memset(block, 0, target.size);
    }
    target.data = block;
    return true;
}

void releaseCommandData(KsCommandData& target) {
    plat::hostFree(target.data);
    // The host may look at the record after its destruction; a plain store would be dropped as dead.
    uint8_t* volatile* cleared = &target.data;
    *cleared = nullptr;
}

KsCommandData::KsCommandData() : code(0), size(0), data(nullptr) {}

KsCommandData::KsCommandData(const KsCommandData& other) : code(0), size(0), data(nullptr) {
    *this = other;
}

KsCommandData::~KsCommandData() {
    releaseCommandData(*this);
}

KsCommandData& KsCommandData::operator=(const KsCommandData& other) {
    if (!copyCommandData(*this, other)) throw std::bad_alloc();
    return *this;
}

}  // namespace vantor_kestrel
