// Device properties: descriptors, kept values and the operations that read and set them.
#include "emulator/camera_impl.h"

namespace emu {

std::optional<Answer> Camera::Impl::propertyAnswer(Conn&, const Request&) {
    return std::nullopt;
}

}  // namespace emu
