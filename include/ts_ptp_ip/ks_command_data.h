// A small owning data record shared with the host. The host links to the four members by their
// exported names; the layout is also that of the data records the slots take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts_ptp_ip/export.h"

namespace vantor_kestrel {

class TS_EXPORT KsCommandData {
  public:
    uint32_t code;
    uint32_t size;  // bytes of data
    uint8_t* data;  // owned; from the host's C runtime heap, so that a realloc'ing slot can grow it

    KsCommandData();
    KsCommandData(const KsCommandData& other);
    ~KsCommandData();
    // Does not release a block the target already holds: assign only into objects without data.
    // Throws std::bad_alloc when the copy cannot be allocated (the Windows DLL's exported member leaves
    // data null and size 0 instead: nothing may be thrown into the host).
    KsCommandData& operator=(const KsCommandData& other);
};

static_assert(sizeof(KsCommandData) == 16);
static_assert(offsetof(KsCommandData, code) == 0);
static_assert(offsetof(KsCommandData, size) == 4);
static_assert(offsetof(KsCommandData, data) == 8);

}  // namespace vantor_kestrel
