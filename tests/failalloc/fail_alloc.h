// Allocation failure injection for one thread: after arm(n) the n-th allocation this thread makes
// (operator new in all its forms, malloc, calloc, realloc) fails, then counting goes on until disarm().
// Other threads' allocations are never counted. The replacements live in this test binary, so they
// also serve the adaptor it loads.
#pragma once

#include <cstdint>

namespace failalloc {

// Which allocations count: all of them, operator new only, or (sshSession) malloc, calloc and realloc
// called from the adaptor library itself; over SSH these are the SSH library's session blocks, which it
// takes through the adaptor's allocation functions.
enum class Scope { all, newOnly, sshSession };
void arm(uint64_t nth, Scope scope = Scope::all);
// Stops counting; returns the allocations this thread made since arm().
uint64_t disarm();
// Whether the armed allocation was reached (and failed).
bool hit();

// Runs call with the first, second, ... allocation failing, in turn, until a run makes fewer
// allocations than the one to fail; check sees each run (n, whether its failure was reached). Returns
// how many allocation points the call has.
template <class Call, class Check>
uint64_t eachAllocation(Call call, Check check, uint64_t limit = 100000) {
    for (uint64_t n = 1; n <= limit; ++n) {
        arm(n);
        auto r = call();
        const uint64_t seen = disarm();
        const bool failed = hit();
        check(n, failed, r);
        if (!failed) return seen;
    }
    return limit;
}

}  // namespace failalloc
