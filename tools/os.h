// What tsptp asks of the system beyond the adaptor's platform layer: files and folders, the console,
// Ctrl-C, randomness. One file per system carries it out (os_posix.cpp, os_win32.cpp, chosen by the
// build). Paths are narrow text as the program's arguments are; functions that mirror a system call
// return 0 or -1 with errno set, so callers keep their errno checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tsptp::os {

// The characters that separate folders in a path, the usual one first: "/" here, "\\/" on Windows.
extern const char* const kPathSeparators;

// mkdir(path, mode); the mode means nothing on Windows.
int makeFolder(const std::string& path, unsigned mode);

enum class Kind { File, Folder, Link, Other };
struct PathInfo {
    Kind kind = Kind::Other;
    uint64_t size = 0;
    bool ours = false;  // owned by the user running tsptp
    unsigned mode = 0;  // the permission bits (on Windows 0700 or 0600: the profile's own access list)
};
// stat (followLinks) or lstat; -1 with errno (ENOENT when nothing is there).
int pathInfo(const std::string& path, bool followLinks, PathInfo* info);
// fstat of an open file.
int openFileInfo(int fd, PathInfo* info);
bool isFolder(const std::string& path, bool followLinks);

// A new file of our own from a name ending in XXXXXX (replaced in place), opened for writing, binary,
// never inherited. mode 0 keeps it private to the user; else mode less the user's umask.
int makeTempFile(std::string* pattern, unsigned mode);
// Opens an existing file for reading, or for appending (created with mode), not through a link.
int openForReading(const std::string& path);
int openForAppending(const std::string& path, unsigned mode);
// Leaves an open file to its owner alone (chmod 600).
void restrictToOwner(int fd);
// rename(from, to), replacing what is at to; moveNoReplace fails with EEXIST where something is.
int replaceFile(const std::string& from, const std::string& to);
int moveNoReplace(const std::string& from, const std::string& to);

// Columns of the terminal on standard error, 0 when it is none.
int terminalColumns();
// Reads a line from the terminal (not standard input) without echo; false when there is no terminal.
bool readHidden(const char* prompt, std::string* out);
// Asks on the terminal and reads the answer line; false when there is no terminal.
bool askTerminal(const std::string& question, std::string* answer);
// A terminal to ask on, with standard input coming from it.
bool hasTerminal();

// Once in main before any thread: Ctrl-C and the stop signals reach waitForInterrupt only, a closed
// pipe is a write error, standard output carries bytes unchanged.
void takeInterrupts();
// Up to ms for Ctrl-C (or SIGTERM); true when one came.
bool waitForInterrupt(int ms);
// A reader that goes away is a write error, not a signal that ends the program.
void ignoreBrokenPipe();
// Timer wake-ups on this thread as exact as the system allows.
void preciseTimers();
// For a wake-up at an instant shared by many threads (one per camera): moves this thread to the
// processor that `index` picks among those it may use, so that their timers fire spread over every
// processor rather than all on the one that let them go, and asks for the shortest time slice, so that
// on a busy machine each runs at its instant before longer tasks. The thread may go to any processor
// again at once; endInstantWake() gives it back its usual slice.
void beginInstantWake(size_t index);
void endInstantWake();

bool randomBytes(uint8_t* out, size_t size);
// Clears a secret in a way the compiler keeps.
void wipe(void* data, size_t size);
// Who runs the program, for a stand-in GUID that differs per user ("" when unknown).
std::string userKey();

// "" when this build carries out the option, else why not (the command is refused before any
// connection).
std::string refusedOption(const std::string& option);

}  // namespace tsptp::os
