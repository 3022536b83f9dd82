// The parts of a live-view URL the connection and the stream client read: the scheme, the host check
// and the request path.
#pragma once

#include <cstddef>

namespace ts {

// Length of a leading "http://" or "https://" in any case; 0 when the URL starts otherwise.
std::size_t urlSchemeLength(const char* url);

// True when the URL, after its scheme, names exactly this dotted address: the address must be followed
// by ":", "/" or the end of the text, so 192.168.0.10 is not 192.168.0.1.
bool urlNamesAddress(const char* url, const char* address);

// True when the text could go into a request line as it is: no control bytes, spaces or DEL.
bool urlIsRequestSafe(const char* url);

}  // namespace ts
