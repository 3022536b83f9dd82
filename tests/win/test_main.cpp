// The unit tests' main under Windows: sockets need WSAStartup before the first call, which a host
// gets from Init.
#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    plat::netStartup();
    int rc = RUN_ALL_TESTS();
    plat::netCleanup();
    return rc;
}
