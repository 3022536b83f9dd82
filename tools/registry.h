// The objects of one camera already downloaded into a folder, kept in a small text file there, so a
// restarted watch, `get --all --new` and a reconnect never download an object twice. An object is known by
// its storage, name, size and capture date (handles change between sessions). The file is outside input
// like the camera: a line that does not read is reported, and the registry is rebuilt from the entries
// whose files are still on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsptp {

struct RegistryEntry {
    uint32_t storage = 0;
    std::string name;  // the camera's file name
    uint64_t size = 0;
    std::string date;  // the capture date as the camera gave it
    std::string path;  // where it went, relative to the folder
};

class Registry {
  public:
    // The registry file of this camera folder name inside dir.
    static std::string fileFor(const std::string& dir, const std::string& camera);

    // Reads the file (none yet is an empty registry). A damaged file is rebuilt and *notice says so;
    // false with *error when it cannot be read or rebuilt.
    bool load(const std::string& dir, const std::string& camera, std::string* notice, std::string* error);

    // Whether the object is known (a storage of 0 on either side matches any).
    bool contains(uint32_t storage, const std::string& name, uint64_t size, const std::string& date) const;
    // Whether a known object went to this path.
    bool holdsPath(const std::string& path) const;
    size_t size() const { return entries_.size(); }
    const std::vector<RegistryEntry>& entries() const { return entries_; }

    // Adds the entry and appends its line to the file; false with *error.
    bool add(const RegistryEntry& entry, std::string* error);

    // One line of the file and back; false for a line that does not read.
    static std::string formatLine(const RegistryEntry& entry);
    static bool parseLine(const std::string& line, RegistryEntry* entry);

  private:
    bool rewrite(std::string* error);

    std::string dir_, file_;
    std::vector<RegistryEntry> entries_;
};

}  // namespace tsptp
