// A camera's network identity, the UDN and the MAC address it announces, derived from a text that
// names the camera (its serial number, or its address and port). The same text gives the same
// identity in every process, so cameras started by different tscam processes never share one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct CameraIdentity {
    unsigned char mac[6] = {};  // locally administered unicast: 02:xx:xx:xx:xx:xx
    std::string udn;            // "00000000-0000-1010-8000-" and the MAC's twelve digits
};

CameraIdentity identityFor(const std::string& key);

// "a.b.c.d-e.f.g.h" (both ends included) or a single address, appended to out in order; false when
// the text is no address or range, or the range runs backwards or over more than 4096 addresses.
bool expandAddressRange(const std::string& text, std::vector<std::string>* out);

}  // namespace emu
