#include "support/parallel.h"

#include <atomic>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace ts {

void runBounded(std::size_t count, std::size_t maxThreads, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
    };
    const std::size_t threads = maxThreads == 0 ? 1 : (maxThreads < count ? maxThreads : count);
    std::vector<std::unique_ptr<plat::Thread>> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        auto th = std::make_unique<plat::Thread>();
        if (!th->start(work)) break;
        helpers.push_back(std::move(th));
    }
    work();
    for (auto& th : helpers) th->join(UINT32_MAX);
}

}  // namespace ts
