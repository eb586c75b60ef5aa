/*
 * Decides whether two gate lists act the same up to a global phase. check_equivalent first
 * renumbers every qubit either list touches to 0..width-1 in order of first use, so the work
 * depends on the qubits in use rather than on nqubits. When every gate has an exact form and the
 * width is at most MAX_EXACT_WIDTH, it returns an EQUAL or DIFFER verdict from check_class_exact.
 * Any other verdict falls through to run and apply_gate, which push two random normalised states
 * through both renumbered lists and compare the results by their overlap.
 */
#include "optimize/equivalence_check.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/rng.h"
#include "exact/exact_unitary.h"

namespace tandrel {

namespace {

using Amp = std::complex<double>;

/// Applies a one- or two-qubit gate to a state of `width` qubits (bit q of an index is qubit q; the first
/// argument is the most significant bit of the gate's matrix).
void apply_gate(std::vector<Amp>& state, Instr32 g) {
    const size_t len = g.qargs.len();
    // Room for a two-qubit gate's 4x4 matrix, row-major; a one-qubit gate fills only the first
    // four entries.
    Amp u[16];
    g.gate.matrix([&](const DenseMatrix& m) {
        for (size_t r = 0; r < m.nrows; ++r)
            for (size_t c = 0; c < m.ncols; ++c) u[r * m.nrows + c] = Amp(m(r, c).re.v, m(r, c).im.v);
    });
    const size_t size = state.size();
    if (len == 1) {
        const size_t bit = size_t(1) << g.qargs.raw[0];
        for (size_t i = 0; i < size; ++i) {
            // Each pair is visited once, from the index with the bit clear: for qubit 2 (bit value
            // 4), index 1 is paired with index 5.
            if (i & bit) continue;
            const Amp a = state[i], b = state[i | bit];
            state[i] = u[0] * a + u[1] * b;
            state[i | bit] = u[2] * a + u[3] * b;
        }
        return;
    }
    const size_t hi = size_t(1) << g.qargs.raw[0], lo = size_t(1) << g.qargs.raw[1];
    // The first argument is the high bit of the matrix's basis, so off[2] (hi alone) matches row
    // 2.
    const size_t off[4] = {0, lo, hi, hi | lo};
    for (size_t i = 0; i < size; ++i) {
        if (i & (hi | lo)) continue;
        Amp in[4], out[4] = {};
        // Gathered into a copy first, because every output reads all four inputs.
        for (size_t k = 0; k < 4; ++k) in[k] = state[i | off[k]];
        for (size_t r = 0; r < 4; ++r)
            for (size_t c = 0; c < 4; ++c) out[r] += u[r * 4 + c] * in[c];
        for (size_t k = 0; k < 4; ++k) state[i | off[k]] = out[k];
    }
}

// The state is taken by value, so each call works on its own vector; the caller copies it for the
// first run and moves it into the second.
std::vector<Amp> run(std::vector<Amp> state, std::span<const Instr32> circuit) {
    InterruptCounter poll(64);
    for (const Instr32& g : circuit) {
        apply_gate(state, g);
        poll.tick();
    }
    return state;
}

}  // namespace

EquivalenceCheck check_equivalent(std::span<const Instr32> a, std::span<const Instr32> b, uint32_t nqubits) {
    // Compact the qubits in use, so that the width is that of the circuits' support.
    std::vector<int> label(nqubits, -1);
    uint32_t width = 0;
    bool exact = true;
    for (auto circuit : {a, b})
        for (const Instr32& g : circuit) {
            for (uint8_t q : g.qargs) {
                check_index(q, nqubits);
                // Labels follow first use across a and then b: if a first touches qubits 5 and
                // then 2, 5 becomes 0 and 2 becomes 1.
                if (label[q] < 0) label[q] = int(width++);
            }
            // Stays true only when every gate of both circuits has an exact form.
            exact = exact && exact_gate_form(g.gate) != nullptr;
        }
    // Neither circuit uses any qubit, so the two are reported equal without computing anything.
    if (width == 0) return {true, CheckMethod::EXACT};
    std::vector<Instr32> ca, cb;
    for (auto [in, out] : {std::pair{a, &ca}, std::pair{b, &cb}})
        for (Instr32 g : in) {
            for (size_t s = 0; s < g.qargs.len(); ++s) g.qargs.raw[s] = uint8_t(label[g.qargs.raw[s]]);
            out->push_back(g);
        }
    // Any verdict other than EQUAL or DIFFER falls through to the random test below, which still
    // applies its width limit.
    if (exact && width <= MAX_EXACT_WIDTH) {
        const std::vector<Instr32> pair[2] = {ca, cb};
        const ExactClassResult r = check_class_exact(pair, width);
        if (r.verdict == ExactVerdict::EQUAL) return {true, CheckMethod::EXACT};
        if (r.verdict == ExactVerdict::DIFFER) return {false, CheckMethod::EXACT};
    }
    // Checked before the two vectors of 2^width amplitudes are allocated; at the limit of 24 that
    // is 16,777,216 amplitudes each.
    if (width > MAX_RANDOM_CHECK_WIDTH)
        throw InvalidValue("the circuit uses " + std::to_string(width) + " qubits; results are checked on up to " +
                           std::to_string(MAX_RANDOM_CHECK_WIDTH));
    Rng rng = Rng::from_os();
    for (int trial = 0; trial < 2; ++trial) {
        std::vector<Amp> state(size_t(1) << width);
        double norm = 0;
        for (Amp& x : state) {
            // Box-Muller: Gaussian amplitudes give a uniformly random state once normalised.
            const double r = std::sqrt(-2.0 * std::log(1.0 - rng.uniform())), t = 2 * M_PI * rng.uniform();
            x = Amp(r * std::cos(t), r * std::sin(t));
            norm += std::norm(x);
        }
        // After normalising, equal circuits give an overlap of magnitude exactly 1.
        for (Amp& x : state) x /= std::sqrt(norm);
        // Both circuits start from the same random state.
        const std::vector<Amp> ra = run(state, ca), rb = run(std::move(state), cb);
        Amp overlap = 0;
        for (size_t i = 0; i < ra.size(); ++i) overlap += std::conj(ra[i]) * rb[i];
        // Only the magnitude is compared, so a global phase between the two results still gives 1.
        // Both trials must pass for the circuits to count as equal.
        if (std::abs(std::abs(overlap) - 1.0) > 1e-8) return {false, CheckMethod::RANDOM};
    }
    return {true, CheckMethod::RANDOM};
}

}  // namespace tandrel
