// The system's debug output on Windows: OutputDebugStringW of the line, then of its line end.
#include <string>

#include "platform/common/system_debug.h"
#include "platform/platform.h"
#include "platform/win32/winsock.h"

namespace plat {

void systemDebugLine(const char16_t* line, std::size_t len) {
    // wchar_t is UTF-16 here; the system call wants the text terminated.
    std::wstring text(reinterpret_cast<const wchar_t*>(line), len);
    ::OutputDebugStringW(text.c_str());
    ::OutputDebugStringW(L"\n");
}

}  // namespace plat
