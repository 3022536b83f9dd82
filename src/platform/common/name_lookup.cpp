// Name lookup: getaddrinfo is the same call on every system; only the header that declares it differs.
#include "platform/platform.h"

#ifdef _WIN32
#include "platform/win32/winsock.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace plat {

bool resolveIPv4(const char* host, std::uint32_t* addr) {
    if (!host || !addr) return false;
    if (parseIPv4(host, addr)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr) {
            *addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    return ok;
}

}  // namespace plat
