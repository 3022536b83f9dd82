// IPv4 adapters from the IP Helper's GetAdaptersInfo: the system's order, the first address of each
// adapter. The Windows list has no loopback adapter.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <iphlpapi.h>

#include <vector>

namespace plat {

bool ipv4Adapters(std::vector<Adapter>* out) {
    if (!out) return false;
    out->clear();
    // First without a buffer to learn the size, then with a buffer of that size.
    ULONG size = 0;
    ::GetAdaptersInfo(nullptr, &size);
    if (size == 0) return false;
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (::GetAdaptersInfo(list, &size) != NO_ERROR) return false;
    for (IP_ADAPTER_INFO* p = list; p; p = p->Next) {
        Adapter a;
        a.name = p->AdapterName;
        // An adapter without an address lists "0.0.0.0"; the address stays 0 then.
        parseIPv4(p->IpAddressList.IpAddress.String, &a.address);
        parseIPv4(p->IpAddressList.IpMask.String, &a.netmask);
        a.loopback = p->Type == MIB_IF_TYPE_LOOPBACK;
        a.up = true;  // the list carries no state; listed adapters count as present
        out->push_back(std::move(a));
    }
    return true;
}

}  // namespace plat
