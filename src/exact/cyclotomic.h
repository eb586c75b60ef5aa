// Exact numbers of the cyclotomic rings Z[zeta_N][1/2], zeta_N = e^(2 pi i / N): the entries of every built-in
// gate and of every circuit made of them.
//
// A number is stored as one block of `stride()` 64-bit words: word 0 the exponent k of its denominator 2^k, then
// the integer coefficients c_0 .. c_(dim-1) of its numerator in the power basis 1, zeta, ..., zeta^(dim-1)
// (dim = phi(N), the numerator reduced modulo the N-th cyclotomic polynomial). The power basis is an integral
// basis of Z[zeta_N], so a block is normalised, and then unique, when k is smallest: k = 0 or some coefficient
// odd. Zero is k = ZERO_EXPONENT with all coefficients 0. Operations never wrap: any step that would leave the
// 64-bit range sets a sticky flag, after which the caller discards the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "circuit/gate_table.h"

namespace tandrel {

/// Records whether any checked operation left the 64-bit range; once set it stays set.
struct OverflowFlag {
    bool hit = false;
};

inline int64_t checked_add(int64_t a, int64_t b, OverflowFlag& flag) {
    int64_t r;
    flag.hit |= __builtin_add_overflow(a, b, &r);
    return r;
}

inline int64_t checked_mul(int64_t a, int64_t b, OverflowFlag& flag) {
    int64_t r;
    flag.hit |= __builtin_mul_overflow(a, b, &r);
    return r;
}

/// a * 2^s.
inline int64_t checked_shift(int64_t a, uint32_t s, OverflowFlag& flag) {
    if (s >= 63) {
        flag.hit |= a != 0;
        return 0;
    }
    return checked_mul(a, int64_t(1) << s, flag);
}

/// One entry of the sparse integer matrix of a multiplication: out[dst] += coef * in[src].
struct MulTerm {
    uint16_t dst;
    uint16_t src;
    int32_t coef;
};

/// Multiplication by a fixed number m = numerator / 2^halvings, as the sparse matrix that maps the coefficients
/// of x to those of numerator * x.
struct RingMultiplier {
    uint32_t halvings = 0;
    /// m = 1: the product is x itself.
    bool is_one = false;
    std::vector<MulTerm> terms;
};

/// Z[zeta_N][1/2] for one root order N: its dimension and the reduced powers of zeta.
class CyclotomicRing {
public:
    /// The exponent word of zero.
    static constexpr int64_t ZERO_EXPONENT = -1;
    /// The largest order served: every built-in gate's entries lie in Z[zeta_N][1/2] for an N dividing
    /// 2^5 * 3 * 5, so no class needs more.
    static constexpr uint32_t MAX_ORDER = 480;

    /// The ring of order `order` (1 <= order <= MAX_ORDER), built on first use and kept for the process.
    static const CyclotomicRing& of(uint32_t order);

    /// N.
    uint32_t order() const { return order_; }
    /// phi(N), the number of coefficients.
    uint32_t dim() const { return dim_; }
    /// Words per number: the exponent and the coefficients.
    size_t stride() const { return size_t(dim_) + 1; }

    /// The multiplier of an exact table entry. Every term's root must lie in this ring (its order dividing N).
    RingMultiplier multiplier(const RootSum& entry) const;

    /// x = 0.
    void set_zero(int64_t* x) const;
    /// x = 1.
    void set_one(int64_t* x) const;
    /// Divides the numerator by 2 while k > 0 and every coefficient is even; all-zero becomes zero.
    void normalize(int64_t* x) const;
    /// Whether a * d == b * c for nonzero normalised numbers: the cross-multiplication that compares a / b with
    /// c / d without dividing. The products are formed with 128-bit coefficients.
    bool cross_equal(const int64_t* a, const int64_t* d, const int64_t* b, const int64_t* c,
                     OverflowFlag& flag) const;
    /// Whether two normalised numbers are equal.
    bool equal(const int64_t* a, const int64_t* b) const;
    static bool is_zero(const int64_t* x) { return x[0] == ZERO_EXPONENT; }

    /// The reduced form of zeta^e as (basis index, coefficient) pairs, for 0 <= e < N.
    const std::vector<std::pair<uint32_t, int64_t>>& power(uint32_t e) const { return powers_[e]; }

    explicit CyclotomicRing(uint32_t order);

private:
    /// out = a * b with 128-bit coefficients, normalised; a and b nonzero.
    void wide_product(const int64_t* a, const int64_t* b, __int128* out, OverflowFlag& flag) const;

    uint32_t order_;
    uint32_t dim_;
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> powers_;
};

/// The smallest N for which an exact entry lies in Z[zeta_N][1/2]: the least common multiple of the reduced
/// orders of its roots (1 for zero and for integers).
uint32_t root_order(const RootSum& entry);

/// The N-th cyclotomic polynomial, coefficients from the constant term up; monic of degree phi(N).
std::vector<int64_t> cyclotomic_polynomial(uint32_t order);

}  // namespace tandrel
