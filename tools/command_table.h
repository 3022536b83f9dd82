// The commands and options of tsptp as data. A new command is one row in kCommands (tools/command_table.cpp)
// and its run function in a file of its own; a new option is one row in kOptions, in a group that the
// commands taking it name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/cli_args.h"

namespace tsptp {

struct App;

enum class CameraArg : uint8_t { None, Required, Optional };

struct CommandSpec {
    const char* name;
    const char* synopsis;  // the command line after "tsptp "
    const char* summary;   // one line for the overview
    const char* details;   // more lines for `tsptp COMMAND --help`; "" when the summary says it all
    CameraArg camera;
    uint16_t defaultPort;             // the port of a CAMERA given without one
    size_t minArgs, maxArgs;          // positional arguments after CAMERA
    const char* optionGroups;         // space-separated groups of kOptions it takes besides "common"
    std::string (*finish)(Options&);  // checks and completes the parsed options: "" or one line; may be null
    int (*run)(App&);
};

struct OptionSpec {
    const char* name;       // "--out"
    const char* valueName;  // "PATH"; null for a flag
    const char* group;      // "common" (every command), or a group that commands name
    const char* help;
    // Stores the value (a flag gets ""); returns "" or the one-line reason it is refused.
    std::string (*apply)(Options&, const std::string& value);
};

std::span<const CommandSpec> commandTable();
std::span<const OptionSpec> optionTable();
const CommandSpec* findCommand(const std::string& name);
// Whether the command takes the option (its group is "common" or one the command names).
bool commandTakes(const CommandSpec& command, const OptionSpec& option);
// Whether the command names the option group.
bool commandTakesGroup(const CommandSpec& command, const char* group);

}  // namespace tsptp
