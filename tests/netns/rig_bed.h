// The rig bed (rig_bed.sh beside this file) from C++: N tscam cameras, each in a network namespace of
// its own on one bridge, and the adaptor's side in a namespace of its own. Taken down by the destructor;
// beds of this prefix whose process is gone are taken down first. Root only: unavailableReason() says
// why not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "netns/netns_bed.h"

namespace netns {

struct RigOptions {
    bool delay = false;     // each link through vde-wirefilter: 0-10 ms one way plus 0-2 ms of jitter
    double lossPct = 0;     // dropped each way in every camera
    std::string tscamArgs;  // more tscam options, split at blanks
};

class RigBed {
  public:
    // prefix: letters only, one per bed that may run at the same time in one process.
    explicit RigBed(std::string prefix) : prefix_(std::move(prefix)) {
        tag_ = prefix_ + std::to_string(::getpid());
        sh(script() + " reap " + prefix_);
    }
    ~RigBed() { down(); }
    RigBed(const RigBed&) = delete;
    RigBed& operator=(const RigBed&) = delete;

    static std::string unavailableReason() {
        std::string why = Bed::unavailableReason();
        if (!why.empty()) return why;
        if (!sh("command -v nft")) return "the rig bed needs nft (Debian's nftables)";
        return "";
    }

    // Starts n cameras; false (with error()) when the bed cannot be built.
    bool up(int n, const RigOptions& o = {}) {
        down();
        std::string cmd = script() + " up " + tag_ + " " + std::to_string(n) + " --tscam " + tscam();
        if (o.delay) cmd += " --delay";
        if (o.lossPct > 0) cmd += " --loss " + percent(o.lossPct);
        if (!o.tscamArgs.empty()) cmd += " -- " + o.tscamArgs;
        const std::string out = shOutput(cmd + " 2>&1");
        host_ = tag_ + "-h";
        if (out.find(host_) == std::string::npos) {
            error_ = out;
            host_.clear();
            return false;
        }
        addresses_.clear();
        std::ifstream f(state() + "/cameras");
        for (std::string line; std::getline(f, line);)
            if (!line.empty()) addresses_.push_back(line);
        return static_cast<int>(addresses_.size()) == n;
    }

    bool setLoss(double pct) { return sh(script() + " loss " + tag_ + " " + percent(pct)); }

    // The cameras' nice value (0..19): at 19 they take only the processors the host leaves.
    bool setCameraNice(int value) { return sh(script() + " nice " + tag_ + " " + std::to_string(value)); }

    void down() {
        if (host_.empty()) return;
        sh(script() + " down " + tag_);
        host_.clear();
    }

    const std::string& hostNamespace() const { return host_; }
    // Camera k (1..n) is addresses()[k-1], named "TS Camera k", serial number k in 32 digits.
    const std::vector<std::string>& addresses() const { return addresses_; }
    std::string state() const { return "/run/tsrig/" + tag_; }
    const std::string& error() const { return error_; }

    static std::string script() { return TS_SOURCE_DIR "/tests/netns/rig_bed.sh"; }
    static std::string tscam() { return TS_BUILD_DIR "/emulator/tscam"; }

  private:
    static std::string percent(double pct) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", pct);
        return text;
    }

    std::string prefix_, tag_, host_, error_;
    std::vector<std::string> addresses_;
};

}  // namespace netns
