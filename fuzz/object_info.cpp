// The ObjectInfo dataset of the object operations.
#include "fuzz_util.h"
#include "ptpip/operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = fuzz::exactCopy(data, size);
    ts::ObjectInfo info;
    // Empty input goes in as null with size 0; a refused dataset ends the run normally, since the
    // checks below bind only accepted ones.
    if (!ts::parseObjectInfo(copy.empty() ? nullptr : copy.data(), size, &info)) return 0;
    fuzz::check(info.nameLength <= 255, "name length");
    fuzz::check(info.name[info.nameLength] == 0, "name terminated");
    // The name's count byte sits at offset 52 and its two-byte units start at 53, so 3 units need
    // at least 59 bytes.
    fuzz::check(53 + 2ull * info.nameLength <= size, "name inside dataset");
    return 0;
}
