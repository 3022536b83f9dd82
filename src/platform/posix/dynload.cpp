// Run-time loading and the folders that loading looks in.
#include "platform/platform.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace plat {
namespace {

std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    // Cutting "/lib.so" at its slash would leave an empty string, which here means that no folder
    // is known.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string realPath(const char* path) {
    char buf[PATH_MAX];
    if (!path || !::realpath(path, buf)) return path ? std::string(path) : std::string();
    return buf;
}

}  // namespace

const char* const kSharedLibrarySuffix = ".so";
const char kPathSeparator = '/';

void* loadLibrary(const std::string& path) {
    if (path.empty()) return nullptr;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(void* lib, const char* name) {
    if (!lib || !name) return nullptr;
    return ::dlsym(lib, name);
}

void freeLibrary(void* lib) {
    if (lib) ::dlclose(lib);
}

std::string programDir() {
    char buf[PATH_MAX];
    // readlink adds no NUL, so one byte is kept back for the terminator written below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return folderOf(buf);
}

std::string moduleDir() {
    Dl_info info{};
    // Any function of this library names the file it was loaded from (the program when linked in).
    if (::dladdr(reinterpret_cast<void*>(&moduleDir), &info) == 0 || !info.dli_fname) return std::string();
    // The loader may report a relative name or a symbolic link; resolving it gives the folder of
    // the real file.
    return folderOf(realPath(info.dli_fname));
}

std::vector<std::string> libraryFolders() {
    std::string dir = moduleDir();
    // An unknown folder gives an empty list, not an empty entry that could turn into a relative
    // path.
    if (dir.empty()) return {};
    return {dir};
}

std::string currentDir() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return std::string();
    return buf;
}

}  // namespace plat
