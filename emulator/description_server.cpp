/*
 * Loads the camera's description documents into the HTTP server before it listens.
 */
#include "emulator/description_server.h"

namespace emu {

bool DescriptionServer::start(Camera& camera) {
    http_.setDescription(camera.config().description);
    return http_.start(camera.address(), wantedPort_);
}

}  // namespace emu
