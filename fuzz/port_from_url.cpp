// The port of a LOCATION URL (as the SSDP reply gives it) and of the live-view URL.
#include "discovery/description.h"
#include "support/url.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url = fuzz::asText(data, size, 4096);
    const uint16_t a = ts::portFromUrl(url.c_str(), 64321);
    const uint16_t b = ts::portFromUrl(url.c_str(), 1);
    // The default only comes back when the URL names no port, so both calls agree otherwise.
    if (a != 64321 || b != 1) fuzz::check(a == b, "port independent of the default");
    return 0;
}
