// The host's heap is the C library's here: one malloc for the adaptor and the host.
#include <cstdlib>

#include "platform/platform.h"

namespace plat {

void* hostMalloc(std::size_t bytes) {
    return std::malloc(bytes);
}
void* hostRealloc(void* block, std::size_t bytes) {
    return std::realloc(block, bytes);
}
void hostFree(void* block) {
    std::free(block);
}

}  // namespace plat
