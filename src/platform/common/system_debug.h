// The system's own debug-output call, one per platform (stderr here, OutputDebugStringW on Windows); the
// sink that tests and tools set is handled once, in debug_sink.cpp, before it.
#pragma once

#include <cstddef>

namespace plat {

// One whole line without its line end; called under the output lock.
void systemDebugLine(const char16_t* line, std::size_t len);

}  // namespace plat
