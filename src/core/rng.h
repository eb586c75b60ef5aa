// The random number source of every random state: xoshiro256++ seeded from the operating system or, for
// reproducible runs, from a caller's 64-bit seed.
#pragma once

#include <cstdint>
#include <vector>

namespace tandrel {

/// A fast generator; each Python call that needs randomness makes a fresh one, with `from_os` unless the caller
/// asked for a reproducible run by giving a seed.
class Rng {
public:
    /// Seeded from the operating system's entropy source.
    static Rng from_os();
    /// Seeded deterministically: the same seed gives the same sequence in every run (reproducible searches,
    /// tests and benchmarks). The four state words are drawn from a SplitMix64 sequence started at `seed`.
    static Rng from_seed(uint64_t seed);

    uint64_t next_u64() {
        const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    /// A uniform double in [0, 1): 53 random bits scaled by 2^-53.
    double uniform() { return double(next_u64() >> 11) * 0x1.0p-53; }
    /// A new generator whose whole state is drawn from this one.
    Rng split();

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4] = {};
};

/// One generator per thread of the parallel pool, all split from one generator: a parallel section that draws
/// random states in every task seeds once (from the operating system, per Python call) instead of once per task.
class RngPool {
public:
    /// `threads` generators split from `seed`.
    RngPool(Rng seed, int threads);
    /// Seeded once from the operating system, one generator per pool thread.
    static RngPool from_os();

    /// The generator of the calling thread of the running parallel section (`pool_thread_index`).
    Rng& local();

private:
    // One cache line each, so that workers drawing at once do not share a line.
    struct alignas(64) Slot {
        Rng rng;
    };
    std::vector<Slot> slots_;
};

}  // namespace tandrel
