// The chunked copy of an object's bytes into an OutputFile, shared by get, capture and watch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/commands.h"
#include "tools/output_file.h"

namespace tsptp {

// Reads [offset, offset + want) into buffer; *got is what arrived. Returns a host result code.
using ChunkReader = std::function<uint32_t(uint64_t offset, uint32_t want, uint8_t* buffer, uint32_t* got)>;

struct Download {
    uint64_t bytes = 0;
    double seconds = 0;
};

// Copies total bytes (0: until a short read) from read into out, in chunks, and commits it; false with
// failure set (the temporary file then removed).
bool transfer(App& app, const std::string& what, uint64_t total, const ChunkReader& read, OutputFile& out,
              Download* done, Failure* failure, bool showProgress = true);

// The object's bytes through the contents slots: the body read where the camera offers it, else the
// contents data read.
ChunkReader contentsReader(vantor_kestrel::IDeviceConnection* dev, uint32_t handle);

// The folder for downloads: made when missing, never anything else taken for one.
bool prepareFolder(const std::string& dir, Failure* failure);

}  // namespace tsptp
