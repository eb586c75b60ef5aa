/*
 * Applies quantum gates to a state vector whose amplitudes are stored as separate real and
 * imaginary arrays. Fixed gates run through index loops that visit pairs of amplitudes (one-qubit
 * gates) or groups of four (two-qubit gates). GateFuncs::build files these kernels in a table
 * indexed by each gate's raw handle. Other gates go through multiply or apply_dense, which form
 * dense matrix products on one to three qubits. Qubit permutations scatter amplitudes either into
 * another state or through a per-thread cache of scratch states, which reserve_state_vec_cache
 * must fill before apply_permutation is called.
 */
#include "state/kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "state/indices.h"

namespace tandrel {

namespace {

// One over the square root of two: the scale of H, and both the cosine and sine of the T and TDG
// phases.
constexpr double SQRT1_2 = 0.7071067811865476;

/// Fails as an out-of-range index when a qubit argument is not below the state's qubit count.
inline void check_qubits(const StateVec& s, const uint8_t* qargs, size_t nq) {
    const uint32_t n = s.nqubits();
    // The reported index is 2^q, the stride of that qubit; for q of 64 or more, SIZE_MAX is
    // reported instead, so the shift never runs past the width of size_t.
    for (size_t j = 0; j < nq; ++j)
        if (qargs[j] >= n) [[unlikely]]
            panic_index(s.len(), qargs[j] < 64 ? size_t(1) << qargs[j] : SIZE_MAX, std::source_location::current());
}

// Fails when the number of qubit arguments does not match the kernel's arity.
inline void check_arity(size_t nq, size_t want) {
    if (nq != want) [[unlikely]]
        panic("called `Result::unwrap()` on an `Err` value: TryFromSliceError(())");
}

/// Calls f(i0, i1) for the index pairs of a one-qubit operation on qubit p (qubit p clear in i0, set in i1), in
/// increasing order of the base index.
template <class F>
inline void for_pairs(StateVec& s, const uint8_t* qargs, size_t nq, F&& f) {
    check_arity(nq, 1);
    check_qubits(s, qargs, 1);
    // For example, with p = 1 and len = 8, hi takes the values 0 and 4, giving the pairs (0,2),
    // (1,3), (4,6) and (5,7).
    const size_t step = size_t(1) << qargs[0];
    const size_t len = s.len();
    for (size_t hi = 0; hi < len; hi += 2 * step)
        for (size_t i0 = hi; i0 < hi + step; ++i0) f(i0, i0 + step);
}

/// Calls f(base) for the base indices of a two-qubit operation, in increasing order.
template <class F>
inline void for_bases2(StateVec& s, const uint8_t* qargs, size_t nq, F&& f) {
    check_arity(nq, 2);
    check_qubits(s, qargs, 2);
    const uint8_t lo = std::min(qargs[0], qargs[1]), hi = std::max(qargs[0], qargs[1]);
    // There are len/4 bases, one for each group of four amplitudes spanned by the two qubits; the
    // bits are inserted lower position first.
    const size_t count = s.len() >> 2;
    for (size_t i = 0; i < count; ++i) f(insert_bit(insert_bit(i, lo), hi));
}

void perform_h_gate(StateVec& s, const uint8_t* q, size_t nq) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    for_pairs(s, q, nq, [=](size_t a, size_t b) {
        // All four values are read before any is written, because both a and b are overwritten.
        const double ar = re[a].v, br = re[b].v, ai = im[a].v, bi = im[b].v;
        re[a].v = (ar + br) * SQRT1_2;
        re[b].v = (ar - br) * SQRT1_2;
        im[a].v = (ai + bi) * SQRT1_2;
        im[b].v = (ai - bi) * SQRT1_2;
    });
}

void perform_x_gate(StateVec& s, const uint8_t* q, size_t nq) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    for_pairs(s, q, nq, [=](size_t a, size_t b) {
        std::swap(re[a], re[b]);
        std::swap(im[a], im[b]);
    });
}

void perform_z_gate(StateVec& s, const uint8_t* q, size_t nq) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    // Z leaves the amplitude with the qubit clear unchanged and negates the one with it set.
    for_pairs(s, q, nq, [=](size_t, size_t b) {
        re[b].v = -re[b].v;
        im[b].v = -im[b].v;
    });
}

/// a1 := a1 * (cr + ci i), as re' = re*cr - im*ci, im' = im*cr + re*ci.
template <class Scale>
void phase_kernel(StateVec& s, const uint8_t* q, size_t nq, Scale scale) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    for_pairs(s, q, nq, [=](size_t, size_t b) { scale(re[b].v, im[b].v); });
}

void perform_s_gate(StateVec& s, const uint8_t* q, size_t nq) {
    phase_kernel(s, q, nq, [](double& r, double& i) {
        const double r0 = r, i0 = i;
        // Multiplies by i: for an amplitude r + i0·i, the real part becomes -i0 and the imaginary
        // part becomes r0.
        r = r0 * 0.0 - i0;
        i = i0 * 0.0 + r0;
    });
}

void perform_sdg_gate(StateVec& s, const uint8_t* q, size_t nq) {
    phase_kernel(s, q, nq, [](double& r, double& i) {
        const double r0 = r, i0 = i;
        // Multiplies by -i: the real part becomes i0 and the imaginary part becomes -r0.
        r = r0 * -0.0 + i0;
        i = i0 * -0.0 - r0;
    });
}

void perform_t_gate(StateVec& s, const uint8_t* q, size_t nq) {
    phase_kernel(s, q, nq, [](double& r, double& i) {
        const double r0 = r, i0 = i;
        // Multiplies by (1+i)/√2; for example, r0 = 1 and i0 = 0 give about (0.7071, 0.7071).
        r = r0 * SQRT1_2 - i0 * SQRT1_2;
        i = i0 * SQRT1_2 + r0 * SQRT1_2;
    });
}

void perform_tdg_gate(StateVec& s, const uint8_t* q, size_t nq) {
    phase_kernel(s, q, nq, [](double& r, double& i) {
        const double r0 = r, i0 = i;
        // Multiplies by (1-i)/√2, the conjugate of the T phase.
        r = r0 * SQRT1_2 + i0 * SQRT1_2;
        i = i0 * SQRT1_2 - r0 * SQRT1_2;
    });
}

void perform_cx_gate(StateVec& s, const uint8_t* q, size_t nq) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    // q[0] is the control and q[1] the target. For q = {0,1} and base 0, the kernel swaps index 1
    // (control only) with index 3 (both set).
    for_bases2(s, q, nq, [=](size_t base) {
        // local 2 = control set; local 3 = control and target set
        const size_t l2 = base | (size_t(1) << q[0]), l3 = l2 | (size_t(1) << q[1]);
        std::swap(re[l2], re[l3]);
        std::swap(im[l2], im[l3]);
    });
}

void perform_swap_gate(StateVec& s, const uint8_t* q, size_t nq) {
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    for_bases2(s, q, nq, [=](size_t base) {
        // Swaps the amplitude with only q[1] set and the one with only q[0] set; the other two
        // local states stay in place.
        const size_t l1 = base | (size_t(1) << q[1]), l2 = base | (size_t(1) << q[0]);
        std::swap(re[l1], re[l2]);
        std::swap(im[l1], im[l2]);
    });
}

}  // namespace

GateFuncs GateFuncs::build() {
    GateFuncs t;
    const std::pair<Gate16, GateKernel> entries[] = {
        {H, perform_h_gate},     {X, perform_x_gate},     {Z, perform_z_gate},
        {S, perform_s_gate},     {SDG, perform_sdg_gate}, {T, perform_t_gate},
        {TDG, perform_tdg_gate}, {CX, perform_cx_gate},   {SWAP, perform_swap_gate},
    };
    for (auto [g, k] : entries) {
        // Every handle must index into the kernel table, otherwise building the table panics.
        check(g.raw < SIZE, "built-in handle < GATE_FUNCS size");
        t.kernels[g.raw] = k;
    }
    return t;
}

namespace {

/// The dense product of a matrix given row by row.
template <size_t K>
void multiply_rows(StateVec& s, const uint8_t* qargs,
                   const std::array<Qcomplex, (size_t(1) << K) * (size_t(1) << K)>& mat) {
    constexpr size_t D = size_t(1) << K;
    // Base indices come from a sorted copy of the qubits, while the offsets come from qargs in the
    // order given, so the matrix's local index follows the argument order.
    std::array<uint8_t, K> sorted;
    std::copy(qargs, qargs + K, sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    std::array<size_t, D> offsets;
    for (size_t l = 0; l < D; ++l) offsets[l] = local_offset(l, qargs, K);
    const size_t count = s.len() >> K;
    const size_t len = s.len();
    Qreal* re = s.re.data();
    Qreal* im = s.im.data();
    for (size_t i = 0; i < count; ++i) {
        const size_t base = base_index(i, sorted.data(), K);
        // Every output row reads all D inputs, so all of them are gathered before any is
        // overwritten.
        std::array<Qcomplex, D> a;
        for (size_t l = 0; l < D; ++l) {
            const size_t idx = base | offsets[l];
            check_index(idx, len);
            a[l] = {re[idx], im[idx]};
        }
        for (size_t r = 0; r < D; ++r) {
            double br = 0.0, bi = 0.0;
            for (size_t c = 0; c < D; ++c) {
                const Qcomplex e = mat[r * D + c];
                // Complex multiply-accumulate: (er + ei·i)(ar + ai·i) = (er·ar − ei·ai) + (er·ai +
                // ei·ar)·i.
                br += e.re.v * a[c].re.v - e.im.v * a[c].im.v;
                bi += e.re.v * a[c].im.v + e.im.v * a[c].re.v;
            }
            const size_t idx = base | offsets[r];
            re[idx].v = br;
            im[idx].v = bi;
        }
    }
}

template <size_t K>
void multiply_k(StateVec& s, const uint8_t* qargs, const DenseMatrix& m) {
    constexpr size_t D = size_t(1) << K;
    // Copies the matrix into a fixed row-major array with D·D entries, as multiply_rows expects.
    std::array<Qcomplex, D * D> mat;
    for (size_t r = 0; r < D; ++r)
        for (size_t c = 0; c < D; ++c) mat[r * D + c] = m(r, c);
    multiply_rows<K>(s, qargs, mat);
}

struct StateVecCache {
    std::vector<StateVec> entries;
};
// Holds one scratch state per qubit count for each thread, so threads that permute states never
// share a buffer.
thread_local StateVecCache STATE_VEC_CACHE;

}  // namespace

void multiply(StateVec& s, const uint8_t* qargs, size_t nq, const DenseMatrix& m) {
    // The matrix must be square with a side of 2^nq; any nq other than 1, 2 or 3 panics.
    switch (nq) {
        case 1:
            check(m.nrows == 2 && m.ncols == 2, "matrix.nrows() == 2 && matrix.ncols() == 2");
            return multiply_k<1>(s, qargs, m);
        case 2:
            check(m.nrows == 4 && m.ncols == 4, "matrix.nrows() == 4 && matrix.ncols() == 4");
            return multiply_k<2>(s, qargs, m);
        case 3:
            check(m.nrows == 8 && m.ncols == 8, "matrix.nrows() == 8 && matrix.ncols() == 8");
            return multiply_k<3>(s, qargs, m);
        default:
            panic("Unsupported number of qubits: " + std::to_string(nq));
    }
}

void apply_dense(StateVec& s, Gate16 g, const uint8_t* qargs, size_t nq, const AngleValues* angles) {
    const GateData& d = g.data();
    // A rotation gate with angle values takes its 2×2 matrix from the angles rather than from
    // d.matrix.
    if (angles != nullptr && d.rotation) {
        check_arity(nq, 1);
        return multiply_rows<1>(s, qargs, angles->entries(*d.rotation));
    }
    multiply(s, qargs, nq, d.matrix);
}

// Fills entries 0 through n inclusive, so that cache[n] exists for an n-qubit state; entries that
// already exist are kept.
void reserve_state_vec_cache(uint32_t n) {
    auto& e = STATE_VEC_CACHE.entries;
    while (e.size() <= n) e.push_back(StateVec::zeros(uint32_t(e.size())));
}

namespace {
/// dst[perm.permut_bv(i)] := src[i] for both parts; `dst` already has `src`'s length.
void scatter(Qreal* dst_re, Qreal* dst_im, const Qreal* src_re, const Qreal* src_im, size_t len, Permut32 perm) {
    // dest[i] = dest[i without its lowest bit] | image of the lowest bit: one OR per amplitude.
    const uint32_t n = perm.len();
    // image[q] is the single bit that qubit q is moved to.
    uint8_t image[Permut32::MAX_LEN];
    for (uint32_t q = 0; q < n; ++q) image[q] = uint8_t(1u << perm.at(q));
    // dest[i] records the image of index i. The uint8_t entries and the table of 256 hold indices
    // of states with at most 8 qubits. Example with a swap of qubits 0 and 1: dest[1] = 2, dest[2]
    // = 1, dest[3] = dest[2] | image[0] = 3.
    uint8_t dest[256];
    dest[0] = 0;
    dst_re[0] = src_re[0];
    dst_im[0] = src_im[0];
    for (size_t i = 1; i < len; ++i) {
        const size_t d = dest[i & (i - 1)] | image[std::countr_zero(i)];
        dest[i] = uint8_t(d);
        dst_re[d] = src_re[i];
        dst_im[d] = src_im[i];
    }
}
}  // namespace

void permute_into(StateVec& dst, const StateVec& src, Permut32 perm) {
    check(perm.len() == src.nqubits(), "perm.len() == self.nqubits()");
    const size_t len = src.len();
    // The identity copies src as it is, with no scatter.
    if (perm.is_identity()) {
        dst.re.assign(src.re.begin(), src.re.end());
        dst.im.assign(src.im.begin(), src.im.end());
        return;
    }
    dst.re.resize(len);
    dst.im.resize(len);
    scatter(dst.re.data(), dst.im.data(), src.re.data(), src.im.data(), len, perm);
}

void apply_permutation(StateVec& s, Permut32 perm) {
    const uint32_t n = s.nqubits();
    check(perm.len() == n, "perm.len() == self.nqubits()");
    auto& cache = STATE_VEC_CACHE.entries;
    // reserve_state_vec_cache must already have covered n, otherwise this fails as an out-of-range
    // index.
    check_index(n, cache.size());
    // The identity moves nothing: the state already holds the result.
    if (perm.is_identity()) return;
    StateVec& scratch = cache[n];
    scatter(scratch.re.data(), scratch.im.data(), s.re.data(), s.im.data(), s.len(), perm);
    // Swapping the buffers leaves the old amplitudes in the cache as the next scratch, so no
    // allocation is needed.
    std::swap(s.re, scratch.re);
    std::swap(s.im, scratch.im);
}

}  // namespace tandrel
