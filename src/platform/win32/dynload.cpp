// Run-time loading and the folders that loading looks in. Paths are UTF-8 in our code and UTF-16 for
// the system.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace plat {
namespace {

std::wstring toSystem(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string fromSystem(const wchar_t* text, std::size_t len) {
    if (len == 0) return std::string();
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

std::string folderOf(const std::wstring& path) {
    std::wstring::size_type slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::string();
    return fromSystem(path.data(), slash);
}

std::wstring moduleFile(HMODULE module) {
    std::wstring buf(260, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);  // cut short: try a larger buffer
    }
}

}  // namespace

void* loadLibrary(const std::string& path) {
    if (path.empty()) return nullptr;
    return reinterpret_cast<void*>(::LoadLibraryW(toSystem(path).c_str()));
}

void* findSymbol(void* lib, const char* name) {
    if (!lib || !name) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void freeLibrary(void* lib) {
    if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

std::string programDir() {
    return folderOf(moduleFile(nullptr));
}

std::string moduleDir() {
    HMODULE self = nullptr;
    // Any function of this module names the file it was loaded from (the program when linked in).
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&moduleDir), &self))
        return std::string();
    return folderOf(moduleFile(self));
}

std::string currentDir() {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::string();
    std::wstring buf(n, L'\0');
    n = ::GetCurrentDirectoryW(n, buf.data());
    return fromSystem(buf.data(), n);
}

}  // namespace plat

namespace plat {

std::vector<std::string> libraryFolders() {
    std::vector<std::string> out;
    for (std::string dir : {programDir(), moduleDir()}) {
        bool seen = false;
        for (const std::string& d : out) seen = seen || d == dir;
        if (!dir.empty() && !seen) out.push_back(std::move(dir));
    }
    return out;
}

const char* const kSharedLibrarySuffix = ".dll";
const char kPathSeparator = '\\';

}  // namespace plat
