// Downloads that remember: one camera's objects taken into a folder under a file name template, each
// recorded in the folder's registry so it is never downloaded twice, and handed to the user's hook.
// watch, get --all --new and capture --interval share it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "tools/commands.h"
#include "tools/file_template.h"
#include "tools/hook.h"
#include "tools/object_data.h"
#include "tools/registry.h"

namespace tsptp {

class Tether {
  public:
    // label goes before each line ("" for one camera).
    // label goes before each line ("" for one camera). Without remember, the registry does not keep an
    // object from being downloaded again (get --all without --new); it is still written.
    Tether(App& app, const Options& options, std::string label, bool remember = true);
    ~Tether();

    // After each connection: the camera's folder name, the registry and the hooks. False with failure.
    bool attach(Connection& connection, Failure* failure);

    // What the camera holds, compared with the registry; what it lacks is downloaded. With skip, objects
    // not yet known are only remembered as there before (and left alone from then on). *fetched counts the
    // downloads. False with failure when listing or a download failed.
    bool sync(Connection& connection, bool skip, uint32_t* fetched, Failure* failure);
    // One object by handle (an ObjectAdded); *fetched is 1 when it is a new picture now on disk: downloaded
    // now, or by the sync that ran while the camera took it. False with failure.
    bool fetchHandle(Connection& connection, uint32_t handle, uint32_t* fetched, Failure* failure);

    // The last sync's downloads were counted by its caller: an ObjectAdded for one of them is not new.
    void syncCounted() { syncTook_.clear(); }

    const std::string& folderName() const { return folder_; }
    size_t downloaded() const { return downloaded_; }
    size_t kept() const { return kept_; }  // files found already there
    // Waits for the hooks that are queued.
    void drainHooks();

  private:
    bool fetch(Connection& connection, const ObjectSummary& object, uint32_t* fetched, Failure* failure);
    std::string key(const ObjectSummary& object) const;

    App& app_;
    const Options& options_;
    std::string label_;
    FileTemplate template_;
    std::string folder_;    // the camera field: its folder name (on a rig, the one it claimed)
    std::string identity_;  // <name>-<serial> as the camera tells it, to know it again
    Registry registry_;
    bool attached_ = false;
    std::set<std::string> before_;  // --skip-existing: objects there when the watch began
    std::set<uint32_t> syncTook_;   // handles the last sync downloaded, on this connection
    std::unique_ptr<HookQueue> hooks_;
    size_t downloaded_ = 0, kept_ = 0;
    bool remember_;
};

// A folder and its parents inside root made where missing (never through a link); false with *error.
bool makeFolders(const std::string& root, const std::string& relative, std::string* error);

}  // namespace tsptp
