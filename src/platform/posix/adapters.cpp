// IPv4 adapters from getifaddrs: the system's order, the first address of each interface. Loopback is
// listed and flagged; whether a search uses it is the caller's choice.
#include "platform/platform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace plat {

bool ipv4Adapters(std::vector<Adapter>* out) {
    if (!out) return false;
    out->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
        bool seen = false;
        for (const Adapter& a : *out) {
            if (a.name == p->ifa_name) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        Adapter a;
        a.name = p->ifa_name;
        a.address = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET)
            a.netmask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
        a.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        a.up = (p->ifa_flags & IFF_UP) != 0;
        out->push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace plat
