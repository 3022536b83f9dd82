// An SSDP reply datagram as the search loop hands it to the reply parser: at most 1024 bytes, ending at
// the first NUL. The case-insensitive header search is fuzzed with it.
#include <cstring>

#include "discovery/ssdp_search.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loop's buffer: 1024 bytes of datagram and the terminator.
    char reply[1025] = {};
    const size_t n = size < 1024 ? size : 1024;
    std::memcpy(reply, data, n);
    std::string location, server;
    if (ts::parseSsdpReply(reply, &location, &server)) {
        fuzz::check(location.size() < sizeof reply && server.size() < sizeof reply, "header values");
        fuzz::check(location.find('\r') == std::string::npos, "location ends at CR");
    }
    const char* found = ts::findText(reply, "location: ", true);
    if (found) fuzz::check(found >= reply && found < reply + sizeof reply, "match inside reply");
    const char* plain = ts::findText(reply, "SERVER: ", false);
    if (plain) fuzz::check(std::strncmp(plain, "SERVER: ", 8) == 0, "plain match");
    return 0;
}
