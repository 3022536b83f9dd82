#include <windows.h>

#include <cwctype>

#include "host/library.h"

namespace host {

// The Microsoft C++ ABI's decorated names, as the DLL's .def file exports them.
const KsMemberNames kKsMemberNames = {
    "??0KsCommandData@vantor_kestrel@@QEAA@XZ", "??0KsCommandData@vantor_kestrel@@QEAA@AEBV01@@Z",
    "??1KsCommandData@vantor_kestrel@@QEAA@XZ", "??4KsCommandData@vantor_kestrel@@QEAAAEAV01@AEBV01@@Z"};

namespace {

std::wstring wide(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// "C:\..." or "\\server\...": a relative name would send LoadLibrary through the current folder and PATH.
bool fullPath(const std::wstring& p) {
    if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) return true;
    return p.size() >= 3 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

std::string systemMessage(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return "error " + std::to_string(code) + (out.empty() ? std::string() : " (" + out + ")");
}

}  // namespace

void* openLibrary(const std::string& path, std::string* error) {
    const std::wstring file = wide(path);
    if (!fullPath(file)) {
        *error = "not a full path; the library is loaded by full path only";
        return nullptr;
    }
    // The file's own imports come from its folder and the system's, never from the current folder or PATH.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) *error = systemMessage(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace host
