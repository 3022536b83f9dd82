// tsptp: the command-line host. Loads the adaptor at run time, as the host SDK does, and drives a camera
// from the shell; `tsptp demo` shows the whole path against an emulated camera.
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/interrupt.h"

int main(int argc, char** argv) {
    tsptp::Interrupts::blockSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    return tsptp::runProgram(args);
}
