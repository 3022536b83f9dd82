// The system calls of tsptp on Windows.
#define _CRT_RAND_S  // rand_s, the system's random source
#include <winsock2.h>
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/initiator_guid.h"
#include "tools/os.h"
#include "tools/session.h"

namespace tsptp {

namespace {

std::string narrow(const wchar_t* text, size_t len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

// errno for what a file function left in GetLastError.
int errnoFor(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

int failWith(DWORD code) {
    errno = errnoFor(code);
    return -1;
}

}  // namespace

// Beside tsptp.exe only: the current folder and PATH never supply the adaptor.
std::vector<std::string> adaptorCandidates(const std::string& exeDir, const std::string& fileName) {
    if (exeDir.empty()) return {};
    return {exeDir + "\\" + fileName};
}

std::string executableDir() {
    std::wstring buf(260, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    size_t slash = buf.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : narrow(buf.data(), slash);
}

Probe probeTcp(uint32_t ip, uint16_t port, int timeoutMs) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return Probe::NotTried;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Probe::NotTried;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;  // already in network order
    Probe result = Probe::NoAnswer;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        result = Probe::Connected;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // A refused connect shows in the exception set, not the write set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (select(0, nullptr, &writable, &failed, &tv) > 0) {
            int err = 0;
            int len = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            result = FD_ISSET(s, &writable) && err == 0 ? Probe::Connected
                     : err == WSAECONNREFUSED           ? Probe::Refused
                                                        : Probe::NoAnswer;
        }
    } else if (WSAGetLastError() == WSAECONNREFUSED) {
        result = Probe::Refused;
    }
    closesocket(s);
    return result;
}

std::string configFolder() {
    if (const char* appData = std::getenv("APPDATA"); appData && appData[0])
        return std::string(appData) + "\\tsptp";
    return {};
}

std::string machineId() {
    char id[128] = {};
    DWORD size = sizeof id;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, id, &size) == ERROR_SUCCESS &&
        id[0])
        return id;
    char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = sizeof host;
    if (GetComputerNameA(host, &n) && n > 0) return std::string(host, n);
    return "unknown";
}

namespace os {

const char* const kPathSeparators = "\\/";

int makeFolder(const std::string& path, unsigned) {
    return _mkdir(path.c_str());
}

int pathInfo(const std::string& path, bool followLinks, PathInfo* info) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return failWith(GetLastError());
    const DWORD a = data.dwFileAttributes;
    info->kind = !followLinks && (a & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::Link
                 : (a & FILE_ATTRIBUTE_DIRECTORY)                   ? Kind::Folder
                 : (a & FILE_ATTRIBUTE_DEVICE)                      ? Kind::Other
                                                                    : Kind::File;
    info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info->ours = true;
    info->mode = info->kind == Kind::Folder ? 0700 : 0600;
    return 0;
}

int openFileInfo(int fd, PathInfo* info) {
    BY_HANDLE_FILE_INFORMATION data{};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &data)) return failWith(GetLastError());
    const DWORD a = data.dwFileAttributes;
    info->kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
    info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info->ours = true;
    info->mode = info->kind == Kind::Folder ? 0700 : 0600;
    return 0;
}

bool isFolder(const std::string& path, bool followLinks) {
    PathInfo info;
    return pathInfo(path, followLinks, &info) == 0 && info.kind == Kind::Folder;
}

int makeTempFile(std::string* pattern, unsigned) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t at = pattern->size() >= 6 ? pattern->size() - 6 : 0;
    if (pattern->compare(at, std::string::npos, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint8_t r[6];
        if (!randomBytes(r, sizeof r)) return -1;
        for (size_t i = 0; i < 6; ++i) (*pattern)[at + i] = kLetters[r[i] % (sizeof kLetters - 1)];
        int fd = _open(pattern->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int openForReading(const std::string& path) {
    PathInfo info;
    if (pathInfo(path, false, &info) == 0 && info.kind == Kind::Link) {
        errno = ELOOP;
        return -1;
    }
    return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int openForAppending(const std::string& path, unsigned) {
    PathInfo info;
    if (pathInfo(path, false, &info) == 0 && info.kind == Kind::Link) {
        errno = ELOOP;
        return -1;
    }
    return _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

void restrictToOwner(int) {
    // The profile's access list keeps the user's files to the user.
}

int replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return failWith(GetLastError());
}

int moveNoReplace(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    return failWith(GetLastError());
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool readHidden(const char* prompt, std::string* out) {
    // The console itself, as /dev/tty is elsewhere: standard input may be a file or a pipe.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD saved = 0;
    if (!GetConsoleMode(in, &saved)) {
        CloseHandle(in);
        return false;
    }
    // Never read with echo: where echo cannot be turned off there is no prompt.
    if (!SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                ENABLE_PROCESSED_INPUT)) {
        CloseHandle(in);
        return false;
    }
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    if (con != INVALID_HANDLE_VALUE)
        WriteConsoleA(con, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr);
    out->clear();
    char c;
    DWORD got = 0;
    while (ReadConsoleA(in, &c, 1, &got, nullptr) && got == 1 && c != '\n' && c != '\r') out->push_back(c);
    if (c == '\r') ReadConsoleA(in, &c, 1, &got, nullptr);  // the line's '\n'
    if (con != INVALID_HANDLE_VALUE) {
        WriteConsoleA(con, "\r\n", 2, &written, nullptr);
        CloseHandle(con);
    }
    SetConsoleMode(in, saved);
    CloseHandle(in);
    return true;
}

bool askTerminal(const std::string& question, std::string* answer) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return false;
    }
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    if (con != INVALID_HANDLE_VALUE) {
        WriteConsoleA(con, question.data(), static_cast<DWORD>(question.size()), &written, nullptr);
        CloseHandle(con);
    }
    answer->clear();
    char c = 0;
    DWORD got = 0;
    while (ReadConsoleA(in, &c, 1, &got, nullptr) && got == 1 && c != '\n' && c != '\r') answer->push_back(c);
    if (c == '\r') ReadConsoleA(in, &c, 1, &got, nullptr);  // the line's '\n'
    CloseHandle(in);
    return true;
}

bool hasTerminal() {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    CloseHandle(in);
    return console && _isatty(0) != 0;
}

namespace {

// Counts the Ctrl-C, Ctrl-Break and close events; waitForInterrupt takes them one by one.
HANDLE interruptEvents() {
    static const HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    return semaphore;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            ReleaseSemaphore(interruptEvents(), 1, nullptr);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void takeInterrupts() {
    interruptEvents();
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // Downloads to standard output are bytes: no "\n" -> "\r\n", no end at a 0x1A.
    _setmode(_fileno(stdout), _O_BINARY);
}

bool waitForInterrupt(int ms) {
    return WaitForSingleObject(interruptEvents(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void ignoreBrokenPipe() {
    // Windows has no such signal: a write to a closed pipe fails (EPIPE, EINVAL).
}

void preciseTimers() {
    // Timers tick every 15.6 ms unless a program asks for 1 ms; this lasts until tsptp ends.
    static const bool once = timeBeginPeriod(1) == TIMERR_NOERROR;
    (void)once;
}

// Windows gives each new thread an ideal processor of its own in turn, and no time slice to ask for.
void beginInstantWake(size_t) {}
void endInstantWake() {}

bool randomBytes(uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; i += 4) {
        unsigned int r = 0;
        if (rand_s(&r) != 0) return false;
        std::memcpy(out + i, &r, size - i < 4 ? size - i : 4);
    }
    return true;
}

void wipe(void* data, size_t size) {
    SecureZeroMemory(data, size);
}

std::string userKey() {
    char name[257] = {};
    DWORD n = sizeof name;
    if (GetUserNameA(name, &n) && n > 1) return std::string(name, n - 1);
    return {};
}

std::string refusedOption(const std::string& option) {
    if (option == "--exec" || option == "--exec-timeout")
        return "option " + option + " is not part of tsptp.exe: it runs no programs per file";
    if (option == "--serve" || option == "--bind")
        return "option " + option +
               " is not part of tsptp.exe: it serves no web page (--stdout and --out-dir show the stream)";
    return {};
}

}  // namespace os

}  // namespace tsptp
