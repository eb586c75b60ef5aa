/*
 * Seeds xoshiro256++ generators from operating-system entropy, from a 64-bit seed through
 * SplitMix64, or by splitting one generator off another. `RngPool` gives each pool thread its own
 * generator, split from one seed.
 */
#include "core/rng.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"
#include "core/parallel.h"

namespace tandrel {

namespace {
uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
}  // namespace

Rng Rng::from_os() {
    Rng r;
    auto* p = reinterpret_cast<char*>(r.s_);
    size_t got = 0;
    // `getrandom` may fill fewer bytes than asked or fail with EINTR, so the loop retries until
    // all four state words are filled.
    while (got < sizeof(r.s_)) {
        ssize_t n = getrandom(p + got, sizeof(r.s_) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            panic("failed to read random seed from the operating system");
        }
        got += size_t(n);
    }
    if ((r.s_[0] | r.s_[1] | r.s_[2] | r.s_[3]) == 0) r.s_[0] = 1;  // the all-zero state is a fixed point
    return r;
}

Rng Rng::from_seed(uint64_t seed) {
    Rng r;
    for (auto& s : r.s_) s = splitmix64(seed);
    return r;
}

Rng Rng::split() {
    Rng r;
    for (auto& s : r.s_) s = next_u64();
    // The all-zero state never leaves zero, so it is made nonzero here as in `from_os`.
    if ((r.s_[0] | r.s_[1] | r.s_[2] | r.s_[3]) == 0) r.s_[0] = 1;
    return r;
}

RngPool::RngPool(Rng seed, int threads) : slots_(size_t(threads > 0 ? threads : 1)) {
    for (Slot& s : slots_) s.rng = seed.split();
}

RngPool RngPool::from_os() { return RngPool(Rng::from_os(), pool_threads()); }

Rng& RngPool::local() {
    const auto t = size_t(pool_thread_index());
    // A thread index at or beyond the slot count, from a section larger than the pool was built
    // for, fails here rather than reading past the vector.
    check_index(t, slots_.size());
    return slots_[t].rng;
}

}  // namespace tandrel
