#include "ts_ptp_ip/ks_command_data.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vantor_kestrel {

KsCommandData::KsCommandData() : code(0), size(0), data(nullptr) {}

KsCommandData::KsCommandData(const KsCommandData& other) : code(0), size(0), data(nullptr) {
    *this = other;
}

KsCommandData::~KsCommandData() {
    std::free(data);
    // The host may look at the record after its destruction; a plain store would be dropped as dead.
    uint8_t* volatile* cleared = &data;
    *cleared = nullptr;
}

KsCommandData& KsCommandData::operator=(const KsCommandData& other) {
    // Copying onto itself would drop the block for a fresh copy of the same bytes; keep it instead.
    if (this == &other) return *this;
    code = other.code;
    size = other.size;
    if (size == 0) {
        data = nullptr;
        return *this;
    }
    // malloc, not new[]: a slot that grows the block uses realloc, and the destructor frees it.
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    if (other.data != nullptr) {
        std::memcpy(block, other.data, size);
    } else {
        std::memset(block, 0, size);
    }
    data = block;
    return *this;
}

}  // namespace vantor_kestrel
