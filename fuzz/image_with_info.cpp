// The container of the image with its information (object 0xFFFFC003): image offset and size, the
// embedded ObjectInfo. The image is copied out as the operation does, so a range the parser lets
// through that lies outside the block shows up as an overflow.
#include <cstring>

#include "fuzz_util.h"
#include "ptpip/operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = fuzz::exactCopy(data, size);
    ts::ImageWithInfo out;
    if (!ts::parseImageWithInfo(copy.empty() ? nullptr : copy.data(), size, &out)) return 0;
    fuzz::check(static_cast<uint64_t>(out.imageAt) + out.imageBytes <= size, "image inside container");
    if (out.imageBytes) {
        std::vector<uint8_t> image(out.imageBytes);
        std::memcpy(image.data(), copy.data() + out.imageAt, out.imageBytes);
    }
    fuzz::check(out.info.name[out.info.nameLength] == 0, "name terminated");
    return 0;
}
