// The system's debug output here: each line whole to stderr as UTF-8, in one write so that lines of
// other processes stay whole too.
#include <cerrno>
#include <string>
#include <unistd.h>

#include "platform/common/system_debug.h"
#include "platform/platform.h"

namespace plat {
namespace {

void writeAll(int fd, const char* p, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void systemDebugLine(const char16_t* line, std::size_t len) {
    std::string text = wideToNarrow(line, len);
    text.push_back('\n');
    writeAll(2, text.data(), text.size());
}

}  // namespace plat
