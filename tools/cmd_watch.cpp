// `tsptp watch`: one connection per camera kept open; what the folder lacks is downloaded, then every
// object the camera announces, until Ctrl-C, --for or --count. A camera that goes away is reconnected
// with backoff, and what it took meanwhile is found by comparing its objects with the registry.
#include <algorithm>
#include <memory>
#include <thread>

#include "tools/commands.h"
#include "tools/device_info.h"
#include "tools/download.h"
#include "tools/reconnect.h"
#include "tools/tether.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEventObjectAdded = 0x4002;
constexpr uint16_t kLivenessOperation = 0x1001;  // GetDeviceInfo: every camera lists it
constexpr auto kLivenessInterval = std::chrono::seconds(5);

// The connections of the moment, so that Ctrl-C reaches every camera's running call.
class Cancels {
  public:
    void set(size_t index, Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.size() <= index) connections_.resize(index + 1, nullptr);
        connections_[index] = c;
    }
    void cancelAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Connection* c : connections_)
            if (c) c->cancel();
    }

  private:
    std::mutex mutex_;
    std::vector<Connection*> connections_;
};

struct WatchEnd {
    int exitCode = kExitOk;
    size_t downloaded = 0;
};

// A queue that lives as long as the process: the adaptor's event thread may still be in the callback
// after a release that gave up waiting for it. Kept in a list so that it stays reachable.
EventQueue& lastingQueue() {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<EventQueue>> queues;
    std::lock_guard<std::mutex> lock(mutex);
    queues.push_back(std::make_unique<EventQueue>());
    return *queues.back();
}

class CameraWatch {
  public:
    CameraWatch(App& app, Options options, size_t index, std::string label, Cancels& cancels,
                Clock::time_point deadline)
        : app_(app),
          options_(std::move(options)),
          index_(index),
          label_(std::move(label)),
          cancels_(cancels),
          deadline_(deadline),
          tether_(app, options_, label_),
          queue_(lastingQueue()) {}

    WatchEnd run() {
        WatchEnd end;
        Failure failure;
        if (!connect(&failure)) {
            end.exitCode = report(failure);
            return end;
        }
        bool first = true, needSync = true;
        while (!done()) {
            failure = {};
            bool ok = true;
            if (needSync) {
                ok = first ? startWatching(&failure) : catchUp(&failure);
                first = needSync = false;
            }
            if (ok) waitForObjects(&failure);
            if (done()) break;
            if (!failure.message.empty() && alive()) {
                // The camera still answers: this object failed, not the connection.
                report(failure);
                continue;
            }
            release();
            if (done() ||
                !reconnect(failure.message.empty() ? "the camera stopped answering" : failure.message))
                break;
            needSync = true;
        }
        release();
        tether_.drainHooks();
        end.downloaded = tether_.downloaded();
        status("%s%zu files downloaded to %s\n", label_.c_str(), end.downloaded, options_.outDir.c_str());
        return end;
    }

  private:
    bool done() const {
        if (interrupted(app_)) return true;
        if (options_.eventSeconds && Clock::now() >= deadline_) return true;
        return options_.eventCount && taken_ >= options_.eventCount;
    }

    bool connect(Failure* failure) {
        auto c = std::make_unique<Connection>(app_.adaptor, options_);
        cancels_.set(index_, c.get());
        if (interrupted(app_)) {
            cancels_.set(index_, nullptr);
            *failure = {kExitInterrupted, "interrupted"};
            return false;
        }
        bool ok = c->open(*options_.camera, failure);
        if (ok && !tether_.attach(*c, failure)) {
            c->release();
            ok = false;
        }
        if (!ok) {
            cancels_.set(index_, nullptr);
            if (interrupted(app_))
                *failure = {kExitInterrupted, "interrupted: the connection attempt was cancelled"};
            return false;
        }
        queue_.clear();
        c->device()->SetEventCallback(reinterpret_cast<uint64_t>(&queue_), &EventQueue::callback);
        connection_ = std::move(c);
        canCheck_ = false;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (connection_->device()->GetDeviceInfoData(&data, &size) == ErrNone) {
            DecodeResult info = decodeDeviceInfo(data, size);
            for (uint16_t code : info.info.operations) canCheck_ |= code == kLivenessOperation;
        }
        return true;
    }

    void release() {
        if (!connection_) return;
        connection_->device()->SetEventCallback(0, nullptr);
        connection_->release();
        cancels_.set(index_, nullptr);
        connection_.reset();
    }

    bool alive() {
        return connection_ && !interrupted(app_) &&
               (!canCheck_ || connection_->device()->IsOperationSupported(kLivenessOperation));
    }

    bool reconnect(const std::string& why) {
        return reconnectWithBackoff(
            app_, label_, why,
            [this] {
                Failure ignored;
                return connect(&ignored);
            },
            [this] { return done(); }, options_.eventSeconds ? deadline_ : Clock::time_point::max());
    }

    bool startWatching(Failure* failure) {
        status("%swatching %s; files go to %s%s\n", label_.c_str(), connection_->cameraName().c_str(),
               options_.outDir.c_str(), options_.eventSeconds || options_.eventCount ? "" : " until Ctrl-C");
        // --count counts every picture this watch downloads, those of the first look included: a camera
        // may shoot while the watch is still connecting.
        uint32_t fetched = 0;
        bool ok = tether_.sync(*connection_, options_.skipExisting, &fetched, failure);
        taken_ += fetched;
        tether_.syncCounted();
        return ok;
    }

    // After a reconnect: what the camera took while it was away.
    bool catchUp(Failure* failure) {
        uint32_t fetched = 0;
        bool ok = tether_.sync(*connection_, false, &fetched, failure);
        taken_ += fetched;
        tether_.syncCounted();
        return ok;
    }

    void waitForObjects(Failure* failure) {
        auto lastCheck = Clock::now();
        while (!done()) {
            EventQueue::Event e;
            if (!queue_.pop(&e, std::chrono::milliseconds(50))) {
                if (canCheck_ && Clock::now() - lastCheck >= kLivenessInterval) {
                    lastCheck = Clock::now();
                    if (!alive()) return;
                }
                continue;
            }
            lastCheck = Clock::now();
            if (e.code == kEventNetworkDown) {
                *failure = {kExitUnreachable, "the network to the camera went down"};
                return;
            }
            if (e.code != kEventObjectAdded) continue;
            uint32_t fetched = 0;
            if (!tether_.fetchHandle(*connection_, e.p1, &fetched, failure)) return;
            taken_ += fetched;
        }
    }

    App& app_;
    Options options_;
    size_t index_;
    std::string label_;
    Cancels& cancels_;
    Clock::time_point deadline_;
    Tether tether_;
    EventQueue& queue_;  // from lastingQueue()
    std::unique_ptr<Connection> connection_;
    bool canCheck_ = false;
    uint32_t taken_ = 0;
};

}  // namespace

int runWatch(App& app) {
    const Options& o = app.options;
    Failure failure;
    if (!prepareFolder(o.outDir, &failure)) return report(failure);
    Cancels cancels;
    if (app.interrupts) app.interrupts->setCancelAction([&cancels] { cancels.cancelAll(); });
    CameraWatch watch(app, o, 0, "", cancels, Clock::now() + std::chrono::seconds(o.eventSeconds));
    WatchEnd end = watch.run();
    if (app.interrupts) app.interrupts->clearCancelAction();
    if (end.exitCode == kExitOk) printResult(Json::object().set("downloaded", end.downloaded), "");
    return end.exitCode;
}

}  // namespace tsptp
