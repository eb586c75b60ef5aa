#include "exact/cyclotomic.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "core/panic.h"

namespace tandrel {

namespace {

/// The largest phi(N) among the orders served (phi(480) = 128): bounds the scratch of a product.
constexpr uint32_t MAX_DIM = 128;

/// p / d for a monic d that divides p exactly (coefficients from the constant term up).
std::vector<int64_t> divide_exactly(std::vector<int64_t> p, const std::vector<int64_t>& d) {
    const size_t dd = d.size() - 1;
    std::vector<int64_t> q(p.size() - dd, 0);
    for (size_t i = q.size(); i-- > 0;) {
        const int64_t t = p[i + dd];
        q[i] = t;
        for (size_t j = 0; j <= dd; ++j) p[i + j] -= t * d[j];
    }
    for (int64_t r : p) check(r == 0, "the divisor divides the polynomial exactly");
    return q;
}

}  // namespace

std::vector<int64_t> cyclotomic_polynomial(uint32_t order) {
    check(order >= 1, "order >= 1");
    // x^n - 1 is the product of the d-th cyclotomic polynomials over the divisors d of n; the divisors of N are
    // taken in increasing order, so that each finds those of its own divisors already known.
    std::map<uint32_t, std::vector<int64_t>> known;
    for (uint32_t n = 1; n <= order; ++n) {
        if (order % n != 0) continue;
        std::vector<int64_t> p(n + 1, 0);
        p[0] = -1;
        p[n] = 1;
        for (const auto& [d, phi] : known)
            if (n % d == 0) p = divide_exactly(std::move(p), phi);
        known.emplace(n, std::move(p));
    }
    return known[order];
}

uint32_t root_order(const RootSum& entry) {
    uint32_t n = 1;
    for (size_t t = 0; t < entry.nterms; ++t) {
        const RootTerm& term = entry.terms[t];
        const uint32_t den = term.den / std::gcd<uint32_t>(term.num, term.den);
        n = std::lcm(n, den);
    }
    return n;
}

CyclotomicRing::CyclotomicRing(uint32_t order) : order_(order) {
    const std::vector<int64_t> phi = cyclotomic_polynomial(order);
    dim_ = uint32_t(phi.size() - 1);
    check(dim_ <= MAX_DIM, "dim <= MAX_DIM");
    // zeta^(e+1) from zeta^e: shift up, then replace zeta^dim by minus the lower terms of the (monic) polynomial.
    std::vector<int64_t> x(dim_ + 1, 0);
    x[0] = 1;
    powers_.resize(order);
    for (uint32_t e = 0; e < order; ++e) {
        for (uint32_t j = 0; j < dim_; ++j)
            if (x[j] != 0) powers_[e].emplace_back(j, x[j]);
        for (uint32_t j = dim_; j > 0; --j) x[j] = x[j - 1];
        x[0] = 0;
        const int64_t top = x[dim_];
        x[dim_] = 0;
        for (uint32_t j = 0; j < dim_; ++j) x[j] -= top * phi[j];
    }
    // zeta^N = 1 closes the cycle.
    check(x[0] == 1 && std::all_of(x.begin() + 1, x.end(), [](int64_t v) { return v == 0; }), "zeta^N == 1");
}

const CyclotomicRing& CyclotomicRing::of(uint32_t order) {
    check(order >= 1 && order <= MAX_ORDER, "order >= 1 && order <= MAX_ORDER");
    static std::mutex lock;
    static std::map<uint32_t, std::unique_ptr<CyclotomicRing>>* const RINGS =
        new std::map<uint32_t, std::unique_ptr<CyclotomicRing>>();
    std::lock_guard guard(lock);
    auto& slot = (*RINGS)[order];
    if (!slot) slot = std::make_unique<CyclotomicRing>(order);
    return *slot;
}

RingMultiplier CyclotomicRing::multiplier(const RootSum& entry) const {
    std::vector<int64_t> numerator(dim_, 0);
    for (size_t t = 0; t < entry.nterms; ++t) {
        const RootTerm& term = entry.terms[t];
        check(order_ % (term.den / std::gcd<uint32_t>(term.num, term.den)) == 0, "the root lies in the ring");
        const uint32_t e = uint32_t(uint64_t(term.num) * order_ / term.den % order_);
        for (auto [j, c] : powers_[e]) numerator[j] += term.coef * c;
    }
    RingMultiplier m;
    m.halvings = entry.halvings;
    m.is_one = entry.halvings == 0 && numerator[0] == 1 &&
               std::all_of(numerator.begin() + 1, numerator.end(), [](int64_t v) { return v == 0; });
    // Column src of the matrix is numerator * zeta^src; the degrees stay below 2 dim - 1 < N.
    std::vector<int64_t> column(dim_);
    for (uint32_t src = 0; src < dim_; ++src) {
        std::fill(column.begin(), column.end(), 0);
        for (uint32_t j = 0; j < dim_; ++j)
            if (numerator[j] != 0)
                for (auto [dst, c] : powers_[(src + j) % order_]) column[dst] += numerator[j] * c;
        for (uint32_t dst = 0; dst < dim_; ++dst) {
            if (column[dst] == 0) continue;
            check(column[dst] > INT32_MIN && column[dst] < INT32_MAX, "a multiplier's coefficient fits 32 bits");
            m.terms.push_back(MulTerm{uint16_t(dst), uint16_t(src), int32_t(column[dst])});
        }
    }
    return m;
}

void CyclotomicRing::set_zero(int64_t* x) const {
    x[0] = ZERO_EXPONENT;
    std::fill(x + 1, x + 1 + dim_, 0);
}

void CyclotomicRing::set_one(int64_t* x) const {
    set_zero(x);
    x[0] = 0;
    x[1] = 1;
}

void CyclotomicRing::normalize(int64_t* x) const {
    uint64_t bits = 0;
    for (uint32_t j = 1; j <= dim_; ++j) bits |= uint64_t(x[j]);
    if (bits == 0) {
        x[0] = ZERO_EXPONENT;
        return;
    }
    const int64_t s = std::min<int64_t>(x[0], std::countr_zero(bits));
    if (s <= 0) return;
    // Exact: every coefficient is divisible by 2^s.
    for (uint32_t j = 1; j <= dim_; ++j) x[j] >>= s;
    x[0] -= s;
}

namespace {

using Wide = __int128;

Wide checked_add_wide(Wide a, Wide b, OverflowFlag& flag) {
    Wide r;
    flag.hit |= __builtin_add_overflow(a, b, &r);
    return r;
}

Wide checked_mul_wide(Wide a, Wide b, OverflowFlag& flag) {
    Wide r;
    flag.hit |= __builtin_mul_overflow(a, b, &r);
    return r;
}

}  // namespace

void CyclotomicRing::wide_product(const int64_t* a, const int64_t* b, Wide* out, OverflowFlag& flag) const {
    Wide conv[2 * MAX_DIM - 1];
    std::fill(conv, conv + 2 * dim_ - 1, 0);
    for (uint32_t i = 0; i < dim_; ++i) {
        const int64_t ai = a[1 + i];
        if (ai == 0) continue;
        // A product of two 64-bit values always fits; only the sums can overflow.
        for (uint32_t j = 0; j < dim_; ++j) conv[i + j] = checked_add_wide(conv[i + j], Wide(ai) * b[1 + j], flag);
    }
    std::copy(conv, conv + dim_, out + 1);
    for (uint32_t m = dim_; m + 1 < 2 * dim_; ++m)
        if (conv[m] != 0)
            for (auto [j, c] : powers_[m])
                out[1 + j] = checked_add_wide(out[1 + j], checked_mul_wide(c, conv[m], flag), flag);
    // Normalised as the 64-bit numbers are, so that equal products have equal words.
    Wide bits = 0;
    for (uint32_t j = 1; j <= dim_; ++j) bits |= out[j];
    const int64_t k = a[0] + b[0];
    if (bits == 0) {  // only after an overflow: the ring has no zero divisors
        out[0] = ZERO_EXPONENT;
        return;
    }
    const uint64_t low = uint64_t(bits), high = uint64_t(bits >> 64);
    const int64_t zeros = low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high);
    const int64_t s = std::min(k, zeros);
    for (uint32_t j = 1; j <= dim_; ++j) out[j] >>= s;
    out[0] = k - s;
}

bool CyclotomicRing::cross_equal(const int64_t* a, const int64_t* d, const int64_t* b, const int64_t* c,
                                 OverflowFlag& flag) const {
    Wide left[MAX_DIM + 1], right[MAX_DIM + 1];
    wide_product(a, d, left, flag);
    wide_product(b, c, right, flag);
    return std::equal(left, left + stride(), right);
}

bool CyclotomicRing::equal(const int64_t* a, const int64_t* b) const {
    return std::equal(a, a + stride(), b);
}

}  // namespace tandrel
