/* A host written in C, so that it assumes nothing of any C++ ABI: it loads Ts_PTP_IP.dll with
 * LoadLibraryW, binds every export and the four KsCommandData members with GetProcAddress, and calls
 * the connection's slots by index through the raw table, as a host built with Microsoft's compiler does.
 * Blocks it shares with the adaptor come from ucrtbase.dll's heap, the one such a host uses.
 *
 *   c_host.exe ADDRESS PTPIP_PORT IMAGE_BYTES [--events] [--dll PATH]
 *              [--ssh SSH_PORT USER FINGERPRINT PORT_BASE]       the main path through an SSH tunnel
 *              [--fingerprint-only SSH_PORT FINGERPRINT]          only GetFingerprint
 *              [--expect-no-ssh-library SSH_PORT FINGERPRINT]     no SSH library file can be found
 *              [--description PORT]   also a record from the camera's description server
 *              [--expect STAGE:CODE BOUND_MS ROW [NEXT_PORT]]  a faulty camera: the step STAGE gives
 *                  CODE within BOUND_MS: connect (refused; CODE in the settings), download (slot 14; 0:
 *                  the whole image), upload (64 MiB through slot 9), dates (slot 54) or down (slot 25
 *                  asked until the network-down event, CODE 0xFFF4); the next Connect (to NEXT_PORT when
 * given) downloads the image; one "matrix | win | ROW | ..." line with what was left behind
 *                  [--at-least MS]  the step takes at least MS
 *                  [--next-direct] [--next-fingerprint FP]  the next Connect without SSH, or with FP
 *                  [--fingerprint-first]  GetFingerprint gives FINGERPRINT before the faulty step
 *                  [--gate FOLDER]  waits for the script before the faulty step and before the next
 *                                   Connect (FOLDER\wait-N made, FOLDER\go-N awaited)
 *              [--timing NAME=MS]     a shortened wait, through the tests' build of the DLL
 *              [--soak CYCLES]        Connect and ReleaseConnection CYCLES times, handles and private
 *                                     bytes flat
 * The SSH password comes from TS_SSH_PASSWORD. --dll loads Ts_PTP_IP.dll from PATH instead of beside
 * this program.
 *
 * Each check prints one line; the last line is "N passed, N failed". Exit code 0 when all passed. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* ---- records shared with the adaptor, laid out by byte offset ---- */

typedef struct {
    uint32_t code;
    uint32_t size;
    /* The block belongs to the record and comes from ucrtbase's heap. The KsCommandData destructor
       frees it and clears this pointer. */
    uint8_t* data;
} DataRecord; /* also KsCommandData's layout */
_Static_assert(sizeof(DataRecord) == 16, "DataRecord");
_Static_assert(offsetof(DataRecord, data) == 8, "DataRecord.data");

/* These records have no struct here: they are plain byte arrays, and fields are copied in and out
   with memcpy at fixed offsets. */
enum { kRecordBytes = 1536, kBlobBytes = 696, kInfoRecordBytes = 524 };

typedef struct HostDevice HostDevice;
typedef struct {
    /* The order of these two members is the slot order the DLL calls by, so they must not be
       swapped. */
    void* (*GetDeviceConnection)(HostDevice* self);
    void (*SetDeviceConnection)(HostDevice* self, void* connection);
} HostDeviceTable;
struct HostDevice {
    /* The table pointer must stay the first member, since a C++ caller looks for it at byte 0 of
       the object. */
    const HostDeviceTable* table; /* slot 0 at byte 0, slot 1 at byte 8 */
    void* connection;
    /* Counts the calls of slot 1, so that main can check that Connect registered the connection
       exactly once. */
    int sets;
};

typedef struct {
    HostDevice* hostDevice;
    uint32_t logMask;
    /* Fills the four bytes between the mask and the 8-byte aligned pointer: 8 + 4 + 4 puts the
       next member at byte 16, as asserted below. */
    uint32_t pad12;
    void* connectionInProgress;
} ConnectContext;
_Static_assert(sizeof(ConnectContext) == 24, "ConnectContext");
_Static_assert(offsetof(ConnectContext, connectionInProgress) == 16, "ConnectContext.inProgress");

/* Byte offsets into the settings buffer, which Connect fills. The error code at 148 takes the last
   four of the 152 bytes. */
enum { kSettingsBytes = 152, kSettingsUdn = 90, kSettingsInitAck = 132, kSettingsError = 148 };

/* ---- exports ---- */

typedef uint8_t (*BoolFn)(void);
/* Gives the connection, or NULL with the reason in the settings' error code. The settings go in as
   the address of a pointer to the caller's buffer. */
typedef void* (*ConnectFn)(void* record, ConnectContext* context, void** settings, uint32_t mode,
                           const char* user, const char* password, const char* fingerprint,
                           uint32_t fingerprintLength, uint16_t portBase);
typedef uint8_t (*CancelConnectionFn)(uint8_t cancel, ConnectContext* context);
/* Takes the address of the host's variable, because the call also sets it to NULL. */
typedef uint8_t (*ReleaseConnectionFn)(void** connection);
typedef uint8_t (*NameFn)(wchar_t* buffer, uint64_t size);
typedef uint8_t* (*DetectorFn)(const uint8_t* address, uint32_t connectionType);
typedef uint8_t (*ReleaseEnumFn)(uint8_t* records, uint32_t count);
typedef uint32_t (*GetFingerprintFn)(uint32_t address, uint16_t sshPort, uint8_t* buffer, uint64_t size,
                                     uint32_t* length);
/* A constructor can be called from C this way because the x64 convention passes the object as the
   first argument and hands it back in RAX. */
typedef DataRecord* (*KsConstructFn)(DataRecord* self);
typedef DataRecord* (*KsCopyFn)(DataRecord* self, const DataRecord* other);
typedef void (*KsDestroyFn)(DataRecord* self);

static const char* const kExports[] = {
    "Init",
    "Release",
    "Connect",
    "CancelConnection",
    "ReleaseConnection",
    "GetAdaptorName",
    "GetConnectionTypeName",
    "EnumCameraObjects",
    "ReleaseEnum",
    "GetCameraObjectInfofromDetector",
    "GetFingerprint",
};
static const char* const kKsDefault = "??0KsCommandData@vantor_kestrel@@QEAA@XZ";
static const char* const kKsCopy = "??0KsCommandData@vantor_kestrel@@QEAA@AEBV01@@Z";
static const char* const kKsDestroy = "??1KsCommandData@vantor_kestrel@@QEAA@XZ";
static const char* const kKsAssign = "??4KsCommandData@vantor_kestrel@@QEAAAEAV01@AEBV01@@Z";

/* ---- the host's heap ---- */

static void* (*ucrtMalloc)(size_t);
static void (*ucrtFree)(void*);

/* ---- results ---- */

static int passed, failed;

/* Records a result and carries on, so one failure does not hide later ones; main returns early
   where it cannot continue. Flushing each line keeps the results so far if the next call into the
   DLL crashes. */
static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
        printf("ok   %s\n", what);
    } else {
        ++failed;
        printf("FAIL %s\n", what);
    }
    fflush(stdout);
}

/* ---- slots through the raw table: slot N at byte 8N ---- */

static void* slotAt(void* object, unsigned slot) {
    const unsigned char* table = *(const unsigned char* const*)object;
    void* fn;
    memcpy(&fn, table + 8u * slot, sizeof fn);
    return fn;
}

typedef void* (*Slot0Fn)(void* self, uint32_t flags);
typedef uint32_t (*GetDeviceInfoDataFn)(void* self, uint8_t** data, uint32_t* size);
typedef uint32_t (*GetImageInfoFn)(void* self, uint8_t** info);
typedef uint32_t (*GetImageFn)(void* self, DataRecord* record);
typedef uint32_t (*GetImageAndInfoFn)(void* self, DataRecord* record, uint8_t** info);
typedef void (*ReleaseImageDataFn)(void* self, DataRecord* record);
typedef void (*EventCallback)(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3);
typedef void (*SetEventCallbackFn)(void* self, uint64_t context, EventCallback callback);
typedef uint32_t (*BufferSizeFn)(void* self);
typedef uint32_t (*SetPropertyDataFn)(void* self, uint32_t* params, uint32_t count, uint32_t size,
                                      void* data);
typedef uint32_t (*GetStorageIdsFn)(void* self, uint32_t capacity, uint8_t* buffer);
typedef uint32_t (*GetCapturedDateListFn)(void* self, uint32_t a, uint32_t capacity, uint8_t* buffer,
                                          uint64_t* size);
typedef uint32_t (*TimingFn)(const char* name, uint32_t value);
typedef void (*AdaptorParametersFn)(void* self, uint64_t* record);

/* ---- the host device ---- */

static void* hostGet(HostDevice* self) {
    return self->connection;
}
/* Stores the pointer without taking ownership; main clears it by hand after it has destroyed a
   connection. */
static void hostSet(HostDevice* self, void* connection) {
    self->connection = connection;
    ++self->sets;
}
static const HostDeviceTable kHostTable = {hostGet, hostSet};

/* ---- events ---- */

static volatile LONG eventCount;
static volatile LONG eventContextSeen;
/* Both 32-bit halves are non-zero and differ, so a context cut to 32 bits on its way would not
   compare equal. */
static const uint64_t kEventContext = 0x1234567890ABCDEFull;

enum { kEventNetworkDown = 0xFFF4 };
static volatile LONG networkDownAt; /* GetTickCount of the first network-down event, 0 before */

static void onEvent(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    (void)p1;
    (void)p2;
    (void)p3;
    if (context == kEventContext) InterlockedExchange(&eventContextSeen, 1);
    if (code == kEventNetworkDown) InterlockedCompareExchange(&networkDownAt, (LONG)(GetTickCount() | 1), 0);
    InterlockedIncrement(&eventCount);
}

/* ---- the emulated camera's image bytes ---- */

static uint64_t patternWord(uint32_t seed, uint64_t index) {
    uint64_t z = (index ^ ((uint64_t)seed * 0xD1B54A32D192ED03ull)) * 0x9E3779B97F4A7C15ull;
    return z ^ (z >> 29);
}

/* Offset of the first byte that differs from the pattern, or size when all match. */
static uint64_t firstPatternMismatch(const uint8_t* data, uint64_t size, uint32_t seed) {
    for (uint64_t i = 0; i < size; ++i) {
        /* Byte i comes from word i / 8, lowest byte first: byte 10 is word 1 shifted right by 16
           bits. */
        uint8_t want = (uint8_t)(patternWord(seed, i >> 3) >> (8 * (i & 7)));
        if (data[i] != want) return i;
    }
    return size;
}

/* ---- SSH: what the host asks for, and what it can see of the tunnel ---- */

typedef struct {
    int on;
    uint16_t port;
    const char* user;
    const char* password;
    const char* fingerprint;
    uint16_t base;
} SshRequest;
/* Zero at the start, so connections go without SSH until an option sets on. The helpers read it
   directly instead of taking it as a parameter. */
static SshRequest ssh;

enum { kErrSshStart = 0x8214, kErrFingerprint = 0x8218 };

/* Counts this process's threads, or gives -1 when no snapshot can be taken. Main compares counts
   from before, during and after a connection to see whether its threads have ended. */
static int processThreads(void) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e;
    /* Thread32First fails unless dwSize is set first. The snapshot covers the whole system, so the
       loop must filter by owning process. */
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

static struct sockaddr_in loopback(uint32_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* 1 when something on this machine accepts a TCP connection at 127.0.0.1:port. */
static int accepts(uint32_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in a = loopback(port);
    int ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
    closesocket(s);
    return ok;
}

/* 1 when a listener of this program could bind 127.0.0.1:port now, as the tunnel binds its own. */
static int bindable(uint32_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in a = loopback(port);
    int ok = bind(s, (struct sockaddr*)&a, sizeof a) == 0;
    closesocket(s);
    return ok;
}

/* The local ends of the three forwards for a port base. */
static void forwardPorts(uint32_t base, uint32_t ports[3]) {
    ports[0] = (54321u + base) & 0xFFFF;
    ports[1] = (51001u + base) & 0xFFFF;
    ports[2] = (58081u + base) & 0xFFFF;
}

/* The base whose three forwards the tunnel listens on, its ports in ports: the base asked for, or
   where another socket of this busy machine held one of its ports, the base the adaptor moves on to
   (after its i-th failed try, base + i modulo 256). -1 when no base listens, or when one is passed
   over whose three ports are free. */
static int listeningBase(uint16_t asked, uint32_t ports[3]) {
    uint32_t base = asked;
    for (uint32_t i = 0; i < 256; ++i) {
        forwardPorts(base, ports);
        if (accepts(ports[0]) && accepts(ports[1]) && accepts(ports[2])) return (int)base;
        if (bindable(ports[0]) && bindable(ports[1]) && bindable(ports[2])) {
            printf("     base %u: its ports are free, yet the tunnel does not listen on them\n", base);
            return -1;
        }
        printf("     base %u: a port is held by another socket, the adaptor moves on\n", base);
        base = (base + i) % 256;
    }
    return -1;
}

/* GetFingerprint gives the expected 44 bytes, no terminator. */
static void checkFingerprint(GetFingerprintFn getFingerprint, uint32_t address, const char* expected) {
    uint8_t buf[64];
    memset(buf, 0xAB, sizeof buf);
    uint32_t len = 0;
    uint32_t r = getFingerprint(address, ssh.port, buf, sizeof buf, &len);
    size_t want = strlen(expected);
    check(r == 0 && len == want && memcmp(buf, expected, want) == 0 && buf[len] == 0xAB,
          "GetFingerprint: the server's host key, 44 bytes without a terminator");
    if (r != 0 || len != want)
        printf("     result 0x%x, %u bytes: %.*s\n", r, len, (int)len, (const char*)buf);
}

/* ---- what the process holds: handles and private bytes as Windows reports them, and threads ---- */

typedef struct {
    DWORD handles; /* 0: not reported */
    SIZE_T privateBytes;
    int threads;
    int fromProc; /* Wine reports neither: the Wine process's descriptors and resident bytes instead */
} Held;

/* Under Wine this program is a Linux process of its own, but Z:\proc\self names the wineserver's (which
 * opens files for its clients): tests/win/wine_run.sh passes the process's own Linux pid in
 * TS_WINE_UNIX_PID. 0 when it is not there. */
static long unixPid(void) {
    const char* pid = getenv("TS_WINE_UNIX_PID");
    return pid ? strtol(pid, NULL, 10) : 0;
}

static int procDescriptors(void) {
    char path[64];
    if (unixPid() <= 0) return 0;
    snprintf(path, sizeof path, "Z:\\proc\\%ld\\fd\\*", unixPid());
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA(path, &f);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do {
        if (strcmp(f.cFileName, ".") != 0 && strcmp(f.cFileName, "..") != 0) ++n;
    } while (FindNextFileA(h, &f));
    FindClose(h);
    return n - 1; /* the one this search holds */
}

static SIZE_T procResidentBytes(void) {
    char path[64];
    if (unixPid() <= 0) return 0;
    snprintf(path, sizeof path, "Z:\\proc\\%ld\\status", unixPid());
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %llu kB", &kib) == 1) break;
    fclose(f);
    return (SIZE_T)kib * 1024;
}

static Held heldNow(void) {
    Held h = {0, 0, processThreads(), 0};
    if (!GetProcessHandleCount(GetCurrentProcess(), &h.handles)) h.handles = 0;
    PROCESS_MEMORY_COUNTERS_EX m;
    memset(&m, 0, sizeof m);
    m.cb = sizeof m;
    if (GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&m, sizeof m))
        h.privateBytes = m.PrivateUsage;
    if (h.handles == 0 || h.privateBytes == 0) {
        h.fromProc = 1;
        h.handles = (DWORD)procDescriptors();
        h.privateBytes = procResidentBytes();
    }
    return h;
}

/* Threads of a released connection end on their own: wait for them, bounded. */
static Held heldSettled(const Held* before) {
    Held h = heldNow();
    for (int i = 0; i < 150 && h.threads > before->threads; ++i) {
        Sleep(20);
        h = heldNow();
    }
    return h;
}

/* ---- a record for the camera, as discovery would have built it ---- */

static void makeRecord(uint8_t* record, uint8_t* blob, uint32_t address, uint16_t port) {
    memset(record, 0, kRecordBytes);
    memset(blob, 0, kBlobBytes);
    uint32_t blobSize = kBlobBytes;
    /* The blob starts with its own size, and the record repeats that size at 1232 beside the
       pointer. */
    memcpy(blob + 0, &blobSize, 4);
    memcpy(blob + 4, &address, 4);
    memcpy(blob + 8, "C host camera", 13);
    /* Copies 36 characters without a terminator; the zeroed blob supplies it. Main later compares
       37 bytes and so includes it. */
    memcpy(blob + 526, "00000000-0000-0000-0000-00000000c0de", 36);
    /* No location: the identity check has no description server to ask. */
    uint32_t kind = 2;
    memcpy(record + 1228, &kind, 4);
    memcpy(record + 1232, &blobSize, 4);
    memcpy(record + 1240, &blob, sizeof blob);
    /* The record's port field is four bytes wide, so the 16-bit port is widened before the copy. */
    uint32_t p = port;
    memcpy(record + 1520, &p, 4);
    /* Without SSH both fields stay zero from the memset. */
    if (ssh.on) {
        uint32_t support = 1, sshPort = ssh.port;
        memcpy(record + 1508, &support, 4);
        memcpy(record + 1512, &sshPort, 4);
    }
}

/* Clears the settings before each attempt, so that the error code and flags main reads afterwards
   belong to this call and not to an earlier one. */
static void* connectTo(ConnectFn connect, uint8_t* record, ConnectContext* ctx, uint8_t* settings) {
    void* settingsPtr = settings;
    memset(settings, 0, kSettingsBytes);
    if (ssh.on)
        return connect(record, ctx, &settingsPtr, 0, ssh.user, ssh.password, ssh.fingerprint,
                       (uint32_t)strlen(ssh.fingerprint), ssh.base);
    return connect(record, ctx, &settingsPtr, 0, NULL, NULL, NULL, 0, 0);
}

typedef struct {
    ConnectFn connect;
    ReleaseConnectionFn releaseConnection;
    GetFingerprintFn getFingerprint;
    uint32_t address;
    uint16_t port;
    uint64_t imageBytes;
} Camera;

/* What one Connect needs: the record for the camera, the settings it fills, the host device. Stays where
 * it was made (the record points at the blob). */
typedef struct {
    uint8_t record[kRecordBytes];
    uint8_t blob[kBlobBytes];
    uint8_t settings[kSettingsBytes];
    HostDevice host;
    ConnectContext ctx;
} Attempt;

static void attemptInit(Attempt* a, const Camera* cam, uint16_t port) {
    makeRecord(a->record, a->blob, cam->address, port);
    a->host = (HostDevice){&kHostTable, NULL, 0};
    a->ctx = (ConnectContext){&a->host, 0x3000, 0, NULL};
}

/* Connect; null on failure, with the settings' error code in *code. */
static void* attemptConnect(const Camera* cam, Attempt* a, uint32_t* code) {
    void* conn = connectTo(cam->connect, a->record, &a->ctx, a->settings);
    memcpy(code, a->settings + kSettingsError, 4);
    return conn;
}

/* Connect and download the image into buf; the first failing step's code (0 when both worked). */
static uint32_t connectAndDownload(const Camera* cam, uint16_t port, uint8_t* buf, uint64_t* mismatch,
                                   int* connected) {
    Attempt a;
    attemptInit(&a, cam, port);
    uint32_t code;
    void* conn = attemptConnect(cam, &a, &code);
    *connected = conn != NULL;
    *mismatch = 0;
    if (!conn) return code;
    DataRecord image = {0, (uint32_t)cam->imageBytes, buf};
    code = ((GetImageFn)slotAt(conn, 14))(conn, &image);
    if (code == 0) *mismatch = firstPatternMismatch(buf, cam->imageBytes, 1);
    cam->releaseConnection(&conn);
    return code;
}

/* ---- a row of the fault matrix ---- */

/* The step that meets the fault: Connect itself, the image download (slot 14), an upload (slot 9), the
 * captured-date list (slot 54, which lists the busy code), or the transactions the host goes on asking
 * for (slot 25) until the network-down event. */
typedef enum { StageConnect, StageDownload, StageUpload, StageDates, StageDown } Stage;

typedef struct {
    Stage stage;
    uint32_t code; /* the stage's code; for StageDown the event; download 0: the whole image */
    DWORD boundMs;
    DWORD minMs; /* a row that must take at least this long (0: any) */
    const char* row;
    uint16_t nextPort;           /* the next Connect's camera (0: the same one) */
    int nextDirect;              /* the next Connect without SSH */
    const char* nextFingerprint; /* the next Connect's fingerprint (NULL: the same) */
    int fingerprintFirst;        /* GetFingerprint first, as a host does before it connects */
} Expectation;

enum { kUploadBytes = 64 << 20, kReleaseBoundMs = 5000 };

/* The script that runs this program acts between the steps of a row (stops a server, changes its key):
 * gate N leaves the file wait-N in the gate folder and goes on once the script made go-N. */
static const char* gateFolder;

static int gate(int n) {
    if (!gateFolder) return 1;
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\wait-%d", gateFolder, n);
    FILE* f = fopen(path, "w");
    if (f) fclose(f);
    snprintf(path, sizeof path, "%s\\go-%d", gateFolder, n);
    for (int i = 0; i < 1500; ++i) {
        if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return 1;
        Sleep(20);
    }
    check(0, "the script opens the gate within 30 s");
    return 0;
}

static const char* const kStageNames[] = {"Connect", "the download", "the upload", "the captured-date list",
                                          "the network-down event"};

/* The faulty step: its code and how long it took; the connection (if any) released. */
static uint32_t faultyStep(const Camera* cam, const Expectation* e, uint8_t* buf, DWORD* took,
                           DWORD* released) {
    Attempt a;
    attemptInit(&a, cam, cam->port);
    *released = 0;
    if (e->stage == StageConnect && !gate(1)) return 0xFFFFFFFF;
    DWORD start = GetTickCount();
    uint32_t code;
    void* conn = attemptConnect(cam, &a, &code);
    *took = GetTickCount() - start;
    if (e->stage == StageConnect) {
        check(conn == NULL, "Connect refused");
        if (conn) cam->releaseConnection(&conn);
        return code;
    }
    check(conn != NULL, "Connect");
    if (!conn) {
        printf("     error code 0x%x\n", code);
        return 0xFFFFFFFF;
    }
    if (!gate(1)) {
        cam->releaseConnection(&conn);
        return 0xFFFFFFFF;
    }
    start = GetTickCount();
    if (e->stage == StageDownload) {
        DataRecord image = {0, (uint32_t)cam->imageBytes, buf};
        code = ((GetImageFn)slotAt(conn, 14))(conn, &image);
        *took = GetTickCount() - start;
        if (code == 0)
            check(image.size == cam->imageBytes &&
                      firstPatternMismatch(buf, cam->imageBytes, 1) == cam->imageBytes,
                  "the download: the whole image, byte for byte");
    } else if (e->stage == StageDates) {
        uint64_t size = 0;
        const uint32_t capacity = cam->imageBytes < 4096 ? (uint32_t)cam->imageBytes : 4096;
        code = ((GetCapturedDateListFn)slotAt(conn, 54))(conn, 7, capacity, buf, &size);
        *took = GetTickCount() - start;
    } else if (e->stage == StageUpload) {
        uint32_t params[1] = {0x5001};
        code = ((SetPropertyDataFn)slotAt(conn, 9))(conn, params, 1, kUploadBytes, buf);
        *took = GetTickCount() - start;
    } else {
        InterlockedExchange(&networkDownAt, 0);
        ((SetEventCallbackFn)slotAt(conn, 21))(conn, kEventContext, onEvent);
        /* The transaction under way learns of the loss: the host goes on asking, as hosts do. */
        uint8_t ids[64];
        code = 0;
        while (GetTickCount() - start < e->boundMs + 4000) {
            LONG at = networkDownAt;
            if (at != 0) {
                code = kEventNetworkDown;
                *took = (DWORD)at - start;
                break;
            }
            ((GetStorageIdsFn)slotAt(conn, 25))(conn, sizeof ids, ids);
            Sleep(100);
        }
        if (code == 0) *took = GetTickCount() - start;
        ((SetEventCallbackFn)slotAt(conn, 21))(conn, 0, NULL);
    }
    DWORD r0 = GetTickCount();
    check(cam->releaseConnection(&conn) == 1, "ReleaseConnection");
    *released = GetTickCount() - r0;
    return code;
}

static int faultRow(const Camera* cam, const Expectation* e) {
    const size_t bytes = e->stage == StageUpload ? kUploadBytes : (size_t)cam->imageBytes;
    uint8_t* buf = (uint8_t*)malloc(bytes ? bytes : 1);
    if (!buf) return 1;
    memset(buf, 0x6B, bytes);
    /* What a process's first connection sets up for good (winsock, the heap's arenas, the SSH library and
     * its crypto) is set up before the counting starts. */
    if (e->fingerprintFirst) {
        checkFingerprint(cam->getFingerprint, cam->address, ssh.fingerprint);
    } else if (ssh.on) {
        uint8_t fp[64];
        uint32_t len = 0;
        cam->getFingerprint(cam->address, ssh.port, fp, sizeof fp, &len);
    } else if (e->nextPort) {
        uint64_t mismatch = 0;
        int connected = 0;
        connectAndDownload(cam, e->nextPort, buf, &mismatch, &connected);
    }
    const Held before = heldNow();
    DWORD took = 0, released = 0;
    uint32_t code = faultyStep(cam, e, buf, &took, &released);
    char what[256];
    snprintf(what, sizeof what, "%s: 0x%04X (%s) within %lu ms", e->row, e->code, kStageNames[e->stage],
             (unsigned long)e->boundMs);
    const int inTime = took < e->boundMs && took >= e->minMs;
    check(code == e->code && inTime, what);
    if (code != e->code || !inTime)
        printf("     code 0x%x after %lu ms (at least %lu wanted)\n", code, (unsigned long)took,
               (unsigned long)e->minMs);
    if (e->stage != StageConnect) {
        check(released < kReleaseBoundMs, "ReleaseConnection after the fault returns within 5 s");
        if (released >= kReleaseBoundMs)
            printf("     ReleaseConnection took %lu ms\n", (unsigned long)released);
    }
    const Held after = heldSettled(&before);
    check(after.threads == before.threads, "nothing left running after the failure");
    check(after.handles <= before.handles, "no handle (descriptor) left open after the failure");
    check(after.privateBytes <= before.privateBytes + 4u * 1024 * 1024,
          "private (resident) bytes back within 4 MiB after the failure");
    printf("matrix | win | %s | 0x%04X | %lu ms | %s %+ld %s %+lld KiB threads %+d\n", e->row, code,
           (unsigned long)took, after.fromProc ? "fds" : "handles",
           (long)after.handles - (long)before.handles, after.fromProc ? "resident" : "private",
           ((long long)after.privateBytes - (long long)before.privateBytes) / 1024,
           after.threads - before.threads);
    if (gate(2)) {
        if (e->nextDirect) ssh.on = 0;
        if (e->nextFingerprint) ssh.fingerprint = e->nextFingerprint;
        uint64_t mismatch = 0;
        int connected = 0;
        code = connectAndDownload(cam, e->nextPort ? e->nextPort : cam->port, buf, &mismatch, &connected);
        check(code == 0 && mismatch == cam->imageBytes, "the next Connect downloads the image byte for byte");
        if (code != 0) printf("     code 0x%x\n", code);
    }
    free(buf);
    return failed == 0 ? 0 : 1;
}

static int soak(const Camera* cam, int cycles) {
    Attempt a;
    attemptInit(&a, cam, cam->port);
    /* The first cycles fill the process's caches (winsock, the heap's arenas): count from after them. */
    const int warm = cycles < 20 ? 1 : 10;
    Held first = {0, 0, 0, 0};
    int ok = 0;
    DWORD start = GetTickCount();
    for (int i = 0; i < cycles; ++i) {
        if (i == warm) first = heldSettled(&first);
        uint32_t code;
        void* conn = attemptConnect(cam, &a, &code);
        if (!conn) {
            printf("     cycle %d: Connect failed, 0x%x\n", i, code);
            continue;
        }
        ++ok;
        cam->releaseConnection(&conn);
        a.host.connection = NULL;
    }
    const Held last = heldSettled(&first);
    check(ok == cycles, "every Connect of the soak works");
    printf(
        "     %d cycles in %lu ms; %s %lu -> %lu, %s %llu -> %llu KiB, threads %d -> %d "
        "(counted from cycle %d)\n",
        cycles, (unsigned long)(GetTickCount() - start),
        last.fromProc ? "descriptors (/proc; Wine reports no handle count)" : "handles",
        (unsigned long)first.handles, (unsigned long)last.handles,
        last.fromProc ? "resident memory (/proc; Wine reports no private bytes)" : "private bytes",
        (unsigned long long)first.privateBytes / 1024, (unsigned long long)last.privateBytes / 1024,
        first.threads, last.threads, warm);
    check(first.handles != 0 && first.privateBytes != 0, "handles (or descriptors) and memory are counted");
    /* Flat: a few handles of slack for the system's own lazily made objects, and a bounded heap. */
    check(last.handles <= first.handles + 4, "the handle (descriptor) count stays flat");
    check(last.privateBytes <= first.privateBytes + 4u * 1024 * 1024,
          "private (resident) bytes stay flat (4 MiB)");
    check(last.threads == first.threads, "no thread left behind");
    return failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: c_host ADDRESS PTPIP_PORT IMAGE_BYTES [--events]\n");
        return 2;
    }
    uint32_t address = 0;
    {
        unsigned a, b, c, d;
        if (sscanf(argv[1], "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 2;
        address = a | (b << 8) | (c << 16) | (d << 24); /* network order: first octet lowest */
    }
    const uint16_t port = (uint16_t)strtoul(argv[2], NULL, 10);
    const uint64_t imageBytes = strtoull(argv[3], NULL, 10);
    int wantEvents = 0, fingerprintOnly = 0, expectNoLibrary = 0;
    uint16_t descriptionPort = 0;
    const char* dllPath = NULL;
    int expectFault = 0, soakCycles = 0;
    Expectation expect;
    memset(&expect, 0, sizeof expect);
    const char* timings[8];
    int timingCount = 0;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--events") == 0) {
            wantEvents = 1;
        } else if (strcmp(argv[i], "--description") == 0 && i + 1 < argc) {
            descriptionPort = (uint16_t)strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--expect") == 0 && i + 3 < argc) {
            expectFault = 1;
            const char* what = argv[++i];
            const char* colon = strchr(what, ':');
            static const char* const stages[] = {"connect", "download", "upload", "dates", "down"};
            int stage = -1;
            for (int k = 0; k < 5 && colon; ++k)
                if (strncmp(what, stages[k], (size_t)(colon - what)) == 0 && stages[k][colon - what] == 0)
                    stage = k;
            if (stage < 0) {
                fprintf(stderr, "c_host: --expect connect|download|upload|dates|down:CODE, not %s\n", what);
                return 2;
            }
            expect.stage = (Stage)stage;
            expect.code = (uint32_t)strtoul(colon + 1, NULL, 0);
            expect.boundMs = (DWORD)strtoul(argv[++i], NULL, 10);
            expect.row = argv[++i];
            if (i + 1 < argc && argv[i + 1][0] != '-')
                expect.nextPort = (uint16_t)strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--at-least") == 0 && i + 1 < argc) {
            expect.minMs = (DWORD)strtoul(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--next-direct") == 0) {
            expect.nextDirect = 1;
        } else if (strcmp(argv[i], "--next-fingerprint") == 0 && i + 1 < argc) {
            expect.nextFingerprint = argv[++i];
        } else if (strcmp(argv[i], "--fingerprint-first") == 0) {
            expect.fingerprintFirst = 1;
        } else if (strcmp(argv[i], "--gate") == 0 && i + 1 < argc) {
            gateFolder = argv[++i];
        } else if (strcmp(argv[i], "--timing") == 0 && i + 1 < argc && timingCount < 8) {
            timings[timingCount++] = argv[++i];
        } else if (strcmp(argv[i], "--soak") == 0 && i + 1 < argc) {
            soakCycles = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
            dllPath = argv[++i];
        } else if (strcmp(argv[i], "--ssh") == 0 && i + 4 < argc) {
            ssh.on = 1;
            ssh.port = (uint16_t)strtoul(argv[++i], NULL, 10);
            ssh.user = argv[++i];
            ssh.fingerprint = argv[++i];
            ssh.base = (uint16_t)strtoul(argv[++i], NULL, 10);
        } else if ((strcmp(argv[i], "--fingerprint-only") == 0 ||
                    strcmp(argv[i], "--expect-no-ssh-library") == 0) &&
                   i + 2 < argc) {
            if (argv[i][2] == 'f')
                fingerprintOnly = 1;
            else
                expectNoLibrary = 1;
            ssh.port = (uint16_t)strtoul(argv[++i], NULL, 10);
            ssh.fingerprint = argv[++i];
        } else {
            fprintf(stderr, "c_host: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    ssh.password = getenv("TS_SSH_PASSWORD") ? getenv("TS_SSH_PASSWORD") : "";

    HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
    check(ucrt != NULL, "ucrtbase.dll loads");
    if (!ucrt) return 1;
    ucrtMalloc = (void* (*)(size_t))(void*)GetProcAddress(ucrt, "malloc");
    ucrtFree = (void (*)(void*))(void*)GetProcAddress(ucrt, "free");
    check(ucrtMalloc && ucrtFree, "ucrtbase's malloc and free");

    /* The DLL beside this program, by full path. */
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (n == 0 || !slash) return 1;
    wcscpy(slash + 1, L"Ts_PTP_IP.dll");
    if (dllPath) MultiByteToWideChar(CP_UTF8, 0, dllPath, -1, path, MAX_PATH);
    HMODULE dll = LoadLibraryW(path);
    check(dll != NULL, "LoadLibraryW Ts_PTP_IP.dll");
    if (!dll) return 1;

    int allExports = 1;
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        if (!GetProcAddress(dll, kExports[i])) {
            printf("     missing export %s\n", kExports[i]);
            allExports = 0;
        }
    }
    check(allExports, "GetProcAddress finds the eleven exports");
    KsConstructFn ksDefault = (KsConstructFn)(void*)GetProcAddress(dll, kKsDefault);
    KsCopyFn ksCopy = (KsCopyFn)(void*)GetProcAddress(dll, kKsCopy);
    KsDestroyFn ksDestroy = (KsDestroyFn)(void*)GetProcAddress(dll, kKsDestroy);
    KsCopyFn ksAssign = (KsCopyFn)(void*)GetProcAddress(dll, kKsAssign);
    check(ksDefault && ksCopy && ksDestroy && ksAssign, "GetProcAddress finds the four decorated members");
    if (!allExports || !ksDefault || !ksCopy || !ksDestroy || !ksAssign) return 1;

    if (timingCount > 0) {
        /* Only the tests' build of the DLL (seam\Ts_PTP_IP.dll) has this export. */
        TimingFn setTiming = (TimingFn)(void*)GetProcAddress(dll, "TsTestTiming");
        int all = setTiming != NULL;
        for (int k = 0; k < timingCount && setTiming; ++k) {
            char name[64];
            const char* eq = strchr(timings[k], '=');
            size_t n = eq ? (size_t)(eq - timings[k]) : 0;
            if (!eq || n >= sizeof name) {
                all = 0;
                continue;
            }
            memcpy(name, timings[k], n);
            name[n] = 0;
            if (setTiming(name, (uint32_t)strtoul(eq + 1, NULL, 10)) != 1) {
                printf("     no timing %s\n", name);
                all = 0;
            }
        }
        check(all, "the DLL takes the shortened timings");
        if (!all) return 1;
    }

    BoolFn init = (BoolFn)(void*)GetProcAddress(dll, "Init");
    BoolFn release = (BoolFn)(void*)GetProcAddress(dll, "Release");
    ConnectFn connect = (ConnectFn)(void*)GetProcAddress(dll, "Connect");
    CancelConnectionFn cancelConnection = (CancelConnectionFn)(void*)GetProcAddress(dll, "CancelConnection");
    ReleaseConnectionFn releaseConnection =
        (ReleaseConnectionFn)(void*)GetProcAddress(dll, "ReleaseConnection");
    NameFn adaptorName = (NameFn)(void*)GetProcAddress(dll, "GetAdaptorName");
    NameFn typeName = (NameFn)(void*)GetProcAddress(dll, "GetConnectionTypeName");

    check(init() == 1, "Init");
    wchar_t name[32];
    check(adaptorName(name, sizeof name) == 1 && wcscmp(name, L"Ts_PTP_IP") == 0,
          "GetAdaptorName: Ts_PTP_IP");
    check(typeName(name, sizeof name) == 1 && wcscmp(name, L"IP") == 0, "GetConnectionTypeName: IP");
    GetFingerprintFn getFingerprint = (GetFingerprintFn)(void*)GetProcAddress(dll, "GetFingerprint");

    if (fingerprintOnly) {
        checkFingerprint(getFingerprint, address, ssh.fingerprint);
        check(release() == 1, "Release");
        FreeLibrary(dll);
        printf("%d passed, %d failed\n", passed, failed);
        return failed == 0 ? 0 : 1;
    }
    if (expectNoLibrary) {
        uint8_t buf[64];
        memset(buf, 0xAB, sizeof buf);
        uint32_t len = 77;
        uint32_t r = getFingerprint(address, ssh.port, buf, sizeof buf, &len);
        check(r == kErrFingerprint && len == 77 && buf[0] == 0xAB,
              "GetFingerprint without the SSH library: 0x8218, buffer and length untouched");
        if (r != kErrFingerprint) printf("     result 0x%x, length %u\n", r, len);
        ssh.on = 1; /* Connect over SSH below must fail */
        ssh.user = "admin";
    }

    if (expectFault || soakCycles > 0) {
        Camera cam = {connect, releaseConnection, getFingerprint, address, port, imageBytes};
        int rc = expectFault ? faultRow(&cam, &expect) : soak(&cam, soakCycles);
        check(release() == 1, "Release");
        FreeLibrary(dll);
        printf("%d passed, %d failed\n", passed, failed);
        return rc == 0 && failed == 0 ? 0 : 1;
    }

    /* Over SSH: the fingerprint first, as a host does before it connects, and what there is before. */
    uint32_t forwards[3] = {0, 0, 0};
    int threadsBefore = 0;
    if (ssh.on && !expectNoLibrary) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 0), &wsa); /* for this program's own probes of the forwards */
        checkFingerprint(getFingerprint, address, ssh.fingerprint);
        forwardPorts(ssh.base, forwards);
        check(!accepts(forwards[0]) && !accepts(forwards[1]) && !accepts(forwards[2]),
              "the forwards' local ports are free before Connect");
        threadsBefore = processThreads();
    }

    /* ---- KsCommandData through the decorated members ---- */
    {
        DataRecord source, copy, assigned, empty;
        memset(&source, 0xCC, sizeof source);
        check(ksDefault(&source) == &source && source.code == 0 && source.size == 0 && source.data == NULL,
              "KsCommandData default constructor: zeroes, this in RAX");
        source.code = 0x1234;
        source.size = 4;
        source.data = (uint8_t*)ucrtMalloc(4); /* the destructor frees it on the host's heap */
        memcpy(source.data, "\x01\x02\x03\x04", 4);
        check(ksCopy(&copy, &source) == &copy && copy.code == 0x1234 && copy.size == 4 && copy.data &&
                  copy.data != source.data && memcmp(copy.data, "\x01\x02\x03\x04", 4) == 0,
              "KsCommandData copy constructor: an independent block with the same bytes, this in RAX");
        ksDefault(&assigned);
        check(ksAssign(&assigned, &source) == &assigned && assigned.size == 4 &&
                  assigned.data != source.data && memcmp(assigned.data, source.data, 4) == 0,
              "KsCommandData copy assignment: a new block, the object in RAX");
        ksDestroy(&copy);
        check(copy.data == NULL && memcmp(source.data, "\x01\x02\x03\x04", 4) == 0,
              "KsCommandData destructor: pointer cleared, the source intact");
        DataRecord zero = {7, 0, source.data};
        ksDefault(&empty);
        ksAssign(&empty, &zero);
        check(empty.code == 7 && empty.size == 0 && empty.data == NULL,
              "KsCommandData: size 0 copies no block");
        ksDestroy(&assigned);
        ksDestroy(&empty);
        ksDestroy(&source);
        check(source.data == NULL, "KsCommandData destructor frees a block from ucrtbase's malloc");
    }

    /* ---- the main path against the camera ---- */
    uint8_t record[kRecordBytes];
    uint8_t blob[kBlobBytes];
    uint8_t settings[kSettingsBytes];
    makeRecord(record, blob, address, port);
    HostDevice host = {&kHostTable, NULL, 0};
    ConnectContext ctx = {&host, 0x3000, 0, NULL};

    void* conn = connectTo(connect, record, &ctx, settings);
    uint32_t errorCode;
    memcpy(&errorCode, settings + kSettingsError, 4);
    if (expectNoLibrary) {
        check(conn == NULL && errorCode == kErrSshStart, "Connect over SSH without the SSH library: 0x8214");
        if (conn || errorCode != kErrSshStart)
            printf("     %s, error code 0x%x\n", conn ? "connected" : "null", errorCode);
        if (conn) releaseConnection(&conn);
        check(release() == 1, "Release");
        FreeLibrary(dll);
        printf("%d passed, %d failed\n", passed, failed);
        return failed == 0 ? 0 : 1;
    }
    check(conn != NULL && errorCode == 0, "Connect");
    if (!conn) {
        printf("     error code 0x%x\n", errorCode);
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    check(host.sets == 1 && host.connection == conn, "SetDeviceConnection through HostDevice slot 1");
    check(settings[kSettingsInitAck] == 1 && memcmp(settings + kSettingsUdn, blob + 526, 37) == 0,
          "ConnectionSettings: Init acknowledged, the record's udn");
    check(ctx.connectionInProgress == NULL, "ConnectContext: no connection left in progress");
    if (ssh.on) {
        int bound = listeningBase(ssh.base, forwards);
        check(bound >= 0, "the tunnel listens on its forwards (54321, 51001 and 58081 + base)");
        int threadsDuring = processThreads();
        check(threadsDuring >= threadsBefore + 2, "the connection runs its event and tunnel threads");
        printf("     threads: %d before Connect, %d while connected\n", threadsBefore, threadsDuring);
    }

    check(((uint32_t(*)(void*))slotAt(conn, 1))(conn) == 0, "slot 1 answers 0");
    check(((BufferSizeFn)slotAt(conn, 75))(conn) == 307200, "slot 75: the HTTP live-view buffer size");
    {
        uint64_t params[9];
        memset(params, 0, sizeof params);
        ((AdaptorParametersFn)slotAt(conn, 85))(conn, params);
        check(params[0] == 1000 && params[4] == 1 && params[7] == 16000 && params[8] == 100,
              "slot 85: the adaptor parameters");
    }

    {
        uint8_t* info = NULL;
        uint32_t infoSize = 0;
        uint32_t r = ((GetDeviceInfoDataFn)slotAt(conn, 5))(conn, &info, &infoSize);
        uint16_t standard = 0;
        if (info && infoSize >= 2) memcpy(&standard, info, 2);
        check(r == 0 && info && infoSize > 8 && standard == 100,
              "slot 5: device information (standard 1.00)");
    }

    if (wantEvents) {
        ((SetEventCallbackFn)slotAt(conn, 21))(conn, kEventContext, onEvent);
        /* The camera sends events on its own schedule; wait for one. */
        for (int i = 0; i < 100 && eventCount == 0; ++i) Sleep(50);
        check(eventCount > 0 && eventContextSeen, "events reach the callback registered with slot 21");
        ((SetEventCallbackFn)slotAt(conn, 21))(conn, 0, NULL);
    }

    {
        uint8_t infoRecord[kInfoRecordBytes];
        uint8_t* infoPtr = infoRecord;
        memset(infoRecord, 0, sizeof infoRecord);
        uint32_t r = ((GetImageInfoFn)slotAt(conn, 13))(conn, &infoPtr);
        uint32_t objectSize = 0;
        memcpy(&objectSize, infoRecord + 520, 4);
        check(r == 0 && objectSize == imageBytes, "slot 13: the image's size");

        DataRecord image = {0, objectSize, (uint8_t*)ucrtMalloc(objectSize ? objectSize : 1)};
        DWORD start = GetTickCount();
        r = ((GetImageFn)slotAt(conn, 14))(conn, &image);
        DWORD took = GetTickCount() - start;
        uint64_t bad = image.data ? firstPatternMismatch(image.data, image.size, 1) : 0;
        check(r == 0 && image.size == imageBytes && bad == imageBytes,
              "slot 14: the whole image, byte for byte");
        printf("     %llu bytes in %lu ms\n", (unsigned long long)image.size, (unsigned long)took);
        ucrtFree(image.data);
    }

    {
        /* Slot 15 grows a block the host took from its own heap, and the host frees it afterwards. */
        DataRecord grown = {0, 16, (uint8_t*)ucrtMalloc(16)};
        uint8_t infoRecord[kInfoRecordBytes];
        uint8_t* infoPtr = infoRecord;
        uint32_t r = ((GetImageAndInfoFn)slotAt(conn, 15))(conn, &grown, &infoPtr);
        check(r == 0 && grown.data != NULL && grown.size > 16,
              "slot 15: grows a block from ucrtbase's malloc");
        if (r == 0) {
            check(firstPatternMismatch(grown.data, grown.size, 2) == grown.size, "slot 15: the image bytes");
            ucrtFree(grown.data);
        }
        /* Slot 16 frees such a block on the same heap. */
        DataRecord handed = {0, 64, (uint8_t*)ucrtMalloc(64)};
        ((ReleaseImageDataFn)slotAt(conn, 16))(conn, &handed);
        check(handed.data == NULL, "slot 16: frees a block from ucrtbase's malloc");
    }

    check(cancelConnection(0, &ctx) == 1, "CancelConnection without a request does nothing");
    void* released = conn;
    check(releaseConnection(&released) == 1 && released == NULL, "ReleaseConnection: true, pointer cleared");
    host.connection = NULL;
    if (ssh.on) {
        int threadsAfter = processThreads();
        for (int i = 0; i < 100 && threadsAfter > threadsBefore; ++i) {
            Sleep(20);
            threadsAfter = processThreads();
        }
        check(threadsAfter == threadsBefore, "ReleaseConnection leaves no thread behind (tunnel and events)");
        printf("     threads: %d before Connect, %d after ReleaseConnection\n", threadsBefore, threadsAfter);
        check(!accepts(forwards[0]) && !accepts(forwards[1]) && !accepts(forwards[2]),
              "ReleaseConnection leaves no listener: a connect to each released forward is refused");
    }

    /* A connection the host holds, destroyed through slot 0 with flags 1. */
    void* held = connectTo(connect, record, &ctx, settings);
    check(held != NULL, "Connect again");
    if (held) {
        void* back = ((Slot0Fn)slotAt(held, 0))(held, 1);
        check(back == held, "slot 0 with flags 1 destroys the connection and hands back this");
        host.connection = NULL;
    }
    /* The camera takes a new session after that (that the old one was closed is checked on Linux, where the
     * emulated camera records the CloseSession). */
    void* again = connectTo(connect, record, &ctx, settings);
    check(again != NULL, "Connect again after slot 0");
    if (again) {
        void* r = again;
        releaseConnection(&r);
    }

    if (descriptionPort != 0 && !ssh.on) {
        /* The record as discovery builds it, from the camera's description server; Connect then runs the
         * identity check against the same server. */
        DetectorFn detector = (DetectorFn)(void*)GetProcAddress(dll, "GetCameraObjectInfofromDetector");
        ReleaseEnumFn releaseEnum = (ReleaseEnumFn)(void*)GetProcAddress(dll, "ReleaseEnum");
        uint8_t where[6];
        memcpy(where, &address, 4);
        memcpy(where + 4, &descriptionPort, 2);
        uint8_t* described = detector(where, 6);
        check(described != NULL, "GetCameraObjectInfofromDetector from the description server");
        if (described) {
            uint32_t blobSize = 0;
            memcpy(&blobSize, described + 1232, 4);
            check(wcscmp((const wchar_t*)(described + 64), L"TS Camera") == 0 && blobSize > kBlobBytes &&
                      wcscmp((const wchar_t*)(described + 1250), L"Ts_PTP_IP") == 0,
                  "the record: friendly name, a blob with the location, the adaptor name");
            uint32_t p = port;
            memcpy(described + 1520, &p, 4);
            void* checked = connectTo(connect, described, &ctx, settings);
            uint32_t code = 0;
            memcpy(&code, settings + kSettingsError, 4);
            check(checked != NULL && code == 0, "Connect with it: the identity check passes");
            if (checked) releaseConnection(&checked);
            host.connection = NULL;
            check(releaseEnum(described, 1) == 1, "ReleaseEnum frees the record");
        }
    }

    check(release() == 1, "Release");
    FreeLibrary(dll);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
