#include "exact/exact_unitary.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "core/interrupt.h"
#include "core/panic.h"

namespace tandrel {

namespace {

/// The exact forms of the symbolic rotations of a class at one point of the angle grid, by gate.
using SymbolicForms = std::vector<std::pair<Gate16, BuiltinGate>>;

/// A gate's exact form: its own, or the symbolic rotation's at the grid point.
const BuiltinGate* form_of(Gate16 g, const SymbolicForms* forms) {
    if (forms)
        for (const auto& [gate, form] : *forms)
            if (gate == g) return &form;
    return exact_gate_form(g);
}

/// A gate's matrix in one ring: for every row (local output index) the multiplier of every entry, -1 for zero.
struct RingGate {
    uint32_t nqargs = 0;
    std::array<std::array<int8_t, 4>, 4> entry{};
    std::vector<RingMultiplier> multipliers;
};

RingGate ring_gate(const CyclotomicRing& ring, const BuiltinGate& form) {
    RingGate g;
    g.nqargs = form.nrows == 2 ? 1 : 2;
    for (size_t r = 0; r < form.nrows; ++r) {
        for (size_t c = 0; c < form.nrows; ++c) {
            const RootSum& e = form.exact[r * form.nrows + c];
            if (e.nterms == 0) {
                g.entry[r][c] = -1;
                continue;
            }
            g.entry[r][c] = int8_t(g.multipliers.size());
            g.multipliers.push_back(ring.multiplier(e));
        }
    }
    return g;
}

/// Runs circuits on the basis states of `width` qubits, one unitary column at a time, in one ring. Its buffers
/// and ring forms of the gates are made once and serve every circuit of a class.
class ColumnSimulator {
public:
    /// `forms` gives the exact forms of symbolic rotations (at one point of the angle grid), if any.
    ColumnSimulator(const CyclotomicRing& ring, uint32_t width, const SymbolicForms* forms = nullptr)
        : ring_(ring), stride_(ring.stride()), size_(size_t(1) << width), width_(width), out_(4 * stride_),
          forms_(forms) {}

    /// Numbers per column.
    size_t size() const { return size_; }
    size_t stride() const { return stride_; }

    /// A new state buffer of one column.
    std::vector<int64_t> column_buffer() const { return std::vector<int64_t>(size_ * stride_); }

    /// Column `column` of the circuit's unitary into `state` (a buffer from `column_buffer`).
    void run(std::span<const Instr32> circuit, size_t column, int64_t* state, OverflowFlag& flag) {
        for (size_t i = 0; i < size_; ++i) ring_.set_zero(state + i * stride_);
        ring_.set_one(state + column * stride_);
        for (const Instr32& instr : circuit) {
            apply(gate(instr.gate), instr.qargs, state, flag);
            ticks_.tick();
        }
    }

private:
    const RingGate& gate(Gate16 g) {
        if (g.raw >= gates_.size()) gates_.resize(g.raw + 1);
        std::optional<RingGate>& slot = gates_[g.raw];
        if (!slot) {
            const BuiltinGate* form = form_of(g, forms_);
            check(form != nullptr, "the gate has an exact form");
            slot = ring_gate(ring_, *form);
        }
        return *slot;
    }

    void apply(const RingGate& g, QArgs16 qargs, int64_t* state, OverflowFlag& flag) {
        check_eq(qargs.len(), size_t(g.nqargs), "qubit arguments of an exact gate");
        std::array<size_t, 4> offset{};
        size_t mask = 0;
        if (g.nqargs == 1) {
            check(qargs[0] < width_, "qubit < width");
            offset = {0, size_t(1) << qargs[0], 0, 0};
            mask = offset[1];
        } else {
            check(qargs[0] < width_ && qargs[1] < width_, "qubits < width");
            // The first argument is the high bit of the gate's local index.
            const size_t hi = size_t(1) << qargs[0], lo = size_t(1) << qargs[1];
            offset = {0, lo, hi, hi | lo};
            mask = hi | lo;
        }
        const size_t local = size_t(1) << g.nqargs;
        std::array<const int64_t*, 4> in{};
        for (size_t base = 0; base < size_; ++base) {
            if ((base & mask) != 0) continue;
            bool any = false;
            for (size_t c = 0; c < local; ++c) {
                in[c] = state + (base + offset[c]) * stride_;
                any = any || !CyclotomicRing::is_zero(in[c]);
            }
            if (!any) continue;
            for (size_t r = 0; r < local; ++r) row(g, r, local, in, out_.data() + r * stride_, flag);
            for (size_t r = 0; r < local; ++r)
                std::copy_n(out_.data() + r * stride_, stride_, state + (base + offset[r]) * stride_);
        }
    }

    /// out = the dot product of matrix row r with the inputs, normalised.
    void row(const RingGate& g, size_t r, size_t local, const std::array<const int64_t*, 4>& in, int64_t* out,
             OverflowFlag& flag) const {
        int64_t k = CyclotomicRing::ZERO_EXPONENT;
        size_t terms = 0, last = 0;
        for (size_t c = 0; c < local; ++c) {
            const int8_t m = g.entry[r][c];
            if (m < 0 || CyclotomicRing::is_zero(in[c])) continue;
            k = std::max<int64_t>(k, g.multipliers[m].halvings + in[c][0]);
            ++terms;
            last = c;
        }
        if (terms == 0) {
            ring_.set_zero(out);
            return;
        }
        if (terms == 1 && g.multipliers[g.entry[r][last]].is_one) {
            std::copy_n(in[last], stride_, out);
            return;
        }
        std::fill_n(out + 1, stride_ - 1, 0);
        for (size_t c = 0; c < local; ++c) {
            const int8_t m = g.entry[r][c];
            if (m < 0 || CyclotomicRing::is_zero(in[c])) continue;
            const RingMultiplier& mul = g.multipliers[m];
            // Brought to the common denominator 2^k.
            const uint32_t shift = uint32_t(k - (mul.halvings + in[c][0]));
            for (const MulTerm& t : mul.terms) {
                const int64_t coef = checked_shift(t.coef, shift, flag);
                out[1 + t.dst] = checked_add(out[1 + t.dst], checked_mul(coef, in[c][1 + t.src], flag), flag);
            }
        }
        out[0] = k;
        ring_.normalize(out);
    }

    const CyclotomicRing& ring_;
    size_t stride_;
    size_t size_;
    uint32_t width_;
    std::vector<int64_t> out_;
    std::vector<std::optional<RingGate>> gates_;
    InterruptCounter ticks_;
    const SymbolicForms* forms_;
};

/// The smallest ring that covers every gate of the circuits, or the first gate without an exact form.
std::pair<uint32_t, std::optional<Gate16>> class_root_order(std::span<const std::vector<Instr32>> circuits) {
    uint32_t n = 1;
    std::vector<uint32_t> seen;  // handle + 1 of every gate looked at, so each is looked up once
    for (const auto& circuit : circuits) {
        for (const Instr32& instr : circuit) {
            if (std::find(seen.begin(), seen.end(), instr.gate.raw + 1u) != seen.end()) continue;
            seen.push_back(instr.gate.raw + 1u);
            if (instr.gate.rotation()) continue;  // its roots come from the angle grid
            const BuiltinGate* form = exact_gate_form(instr.gate);
            if (form == nullptr) return {0, instr.gate};
            n = std::lcm(n, gate_root_order(*form));
        }
    }
    return {n, std::nullopt};
}

}  // namespace

const BuiltinGate* exact_gate_form(Gate16 gate) {
    // The registry holds the built-in gates at their table positions, and gives any later gate with one of their
    // matrices the built-in handle, so the handle alone tells.
    const std::span<const BuiltinGate> table = builtin_gates();
    return gate.raw < table.size() ? &table[gate.raw] : nullptr;
}

uint32_t gate_root_order(const BuiltinGate& form) {
    uint32_t n = 1;
    for (size_t i = 0; i < form.nrows * form.nrows; ++i) n = std::lcm(n, root_order(form.exact[i]));
    return n;
}

namespace {

/// What one check of a class in one ring found: whether each circuit agrees with the first, or an overflow.
struct RingCheck {
    std::vector<char> agrees;
    bool overflow = false;
};

RingCheck check_in_ring(std::span<const std::vector<Instr32>> circuits, uint32_t width, const CyclotomicRing& ring,
                        const SymbolicForms* forms) {
    ColumnSimulator sim(ring, width, forms);
    const size_t stride = sim.stride();
    std::vector<int64_t> first = sim.column_buffer(), other = sim.column_buffer();
    // The reference entry r of the first circuit and of every other one; a circuit drops out at its first
    // disagreement.
    std::vector<int64_t> refs(circuits.size() * stride);
    std::vector<char> agrees(circuits.size(), 1);
    size_t r = 0;
    OverflowFlag flag;
    for (size_t column = 0; column < sim.size(); ++column) {
        sim.run(circuits[0], column, first.data(), flag);
        if (column == 0) {
            // A unitary's column is never zero (unless the numbers overflowed).
            while (r < sim.size() && CyclotomicRing::is_zero(first.data() + r * stride)) ++r;
            if (flag.hit || r == sim.size()) break;
            std::copy_n(first.data() + r * stride, stride, refs.data());
        }
        const int64_t* ref_first = refs.data();
        for (size_t j = 1; j < circuits.size(); ++j) {
            if (!agrees[j]) continue;
            sim.run(circuits[j], column, other.data(), flag);
            int64_t* ref_other = refs.data() + j * stride;
            if (column == 0) std::copy_n(other.data() + r * stride, stride, ref_other);
            if (CyclotomicRing::is_zero(ref_other)) {
                agrees[j] = 0;
                continue;
            }
            // With equal reference entries the phase is 1 and the entries must be equal themselves.
            const bool same_phase = ring.equal(ref_first, ref_other);
            for (size_t e = 0; e < sim.size() && agrees[j]; ++e) {
                const int64_t* a = first.data() + e * stride;
                const int64_t* b = other.data() + e * stride;
                if (CyclotomicRing::is_zero(a) != CyclotomicRing::is_zero(b)) {
                    agrees[j] = 0;
                } else if (same_phase) {
                    agrees[j] = ring.equal(a, b);
                } else if (!CyclotomicRing::is_zero(a)) {
                    agrees[j] = ring.cross_equal(a, ref_other, b, ref_first, flag);
                }
            }
        }
        if (flag.hit) break;
    }
    return RingCheck{std::move(agrees), flag.hit || r == sim.size()};
}

/// The exponent range of z_k = e^(i p_k / 2) over a circuit's entries, per input: every rotation by an angle that
/// holds p_k c times spreads the exponents of z_k by 2c (z^-c .. z^c, or 1 .. z^2c for the phase gate).
std::array<uint32_t, MAX_PARAMS> angle_spread(const std::vector<Instr32>& circuit) {
    std::array<uint32_t, MAX_PARAMS> spread{};
    for (const Instr32& i : circuit)
        if (const auto& r = i.gate.rotation()) {
            spread[r->expr.a] += 2;
            if (r->expr.is_sum()) spread[r->expr.b] += 2;
        }
    return spread;
}

/// The exact form of a symbolic rotation with z = zeta_m^step for the angle's z (step taken mod m, 4 | m).
BuiltinGate rotation_form(const SymbolicRotation& r, uint32_t step, uint32_t m) {
    if (r.dagger) step = (m - step % m) % m;
    auto root = [m](int8_t coef, uint32_t e) { return RootTerm{coef, uint8_t(e % m), uint8_t(m)}; };
    auto one = [](RootTerm t) { return RootSum{{t}, 1, 0}; };
    auto two = [](RootTerm t, RootTerm u) { return RootSum{{t, u}, 2, 1}; };  // (t + u) / 2
    const uint32_t up = step, down = m - step % m, quarter = m / 4;
    BuiltinGate g{"", "", 2, {}, {}};
    switch (r.family) {
        case RotationFamily::RZ:
            g.exact[0] = one(root(1, down));
            g.exact[3] = one(root(1, up));
            break;
        case RotationFamily::RX:
            // cos = (z + 1/z) / 2, -i sin = -(z - 1/z) / 2.
            g.exact[0] = g.exact[3] = two(root(1, up), root(1, down));
            g.exact[1] = g.exact[2] = two(root(-1, up), root(1, down));
            break;
        case RotationFamily::RY:
            // sin = (z - 1/z) / 2i = (-i z + i / z) / 2.
            g.exact[0] = g.exact[3] = two(root(1, up), root(1, down));
            g.exact[2] = two(root(1, up + 3 * quarter), root(1, down + quarter));
            g.exact[1] = two(root(-1, up + 3 * quarter), root(-1, down + quarter));
            break;
        case RotationFamily::P:
            g.exact[0] = one(root(1, 0));
            g.exact[3] = one(root(1, 2 * up));
            break;
    }
    return g;
}

/// Euler's phi: the dimension of the ring of order n.
uint32_t totient(uint32_t n) {
    uint32_t out = n;
    for (uint32_t p = 2; p * p <= n; ++p)
        if (n % p == 0) {
            while (n % p == 0) n /= p;
            out -= out / p;
        }
    if (n > 1) out -= out / n;
    return out;
}

/// The order m of the grid's roots of unity: divisible by 4 (for the factors i of ry), dividing
/// CyclotomicRing::MAX_ORDER, at least `points` and at most 240 (a root's order is one byte), and among those the
/// one whose ring together with the class's order `base` is the smallest. 0 when none fits.
uint32_t grid_order(uint32_t points, uint32_t base) {
    uint32_t best = 0, best_dim = 0;
    for (uint32_t m = 4; m <= 240; m += 4) {
        if (CyclotomicRing::MAX_ORDER % m != 0 || m < points) continue;
        const uint32_t dim = totient(std::lcm(base, m));
        if (best == 0 || dim < best_dim) {
            best = m;
            best_dim = dim;
        }
    }
    return best;
}

}  // namespace

ExactClassResult check_class_exact(std::span<const std::vector<Instr32>> circuits, uint32_t width) {
    check(width >= 1 && width <= MAX_EXACT_WIDTH, "width >= 1 && width <= MAX_EXACT_WIDTH");
    ExactClassResult result;
    const auto [order, inexact] = class_root_order(circuits);
    if (inexact) {
        result.verdict = ExactVerdict::INEXACT;
        result.gate = inexact;
        return result;
    }
    result.order = order;
    if (circuits.size() < 2) return result;

    // Symbolic angles: every entry of a unitary is a Laurent polynomial in z_k = e^(i p_k / 2) with coefficients in
    // the ring, and U = c z^a V (a unit of the Laurent ring: the phase may depend on the parameters) holds exactly
    // when every cross product U[e] V[r] - V[e] U[r] is the zero polynomial (then U V^-1 = U V^dagger is a scalar
    // Laurent polynomial whose inverse is one too, so a monomial times a constant). A nonzero polynomial whose
    // exponents of z_k span at most d_k does not vanish on a grid of d_k + 1 distinct values per variable, so the
    // class holds exactly when it holds, up to a phase, at every point of such a grid of roots of unity, each
    // point an exact check in a cyclotomic ring. A point where it fails is a value where the circuits differ.
    std::array<uint32_t, MAX_PARAMS> points{};
    const std::array<uint32_t, MAX_PARAMS> first = angle_spread(circuits[0]);
    for (size_t j = 1; j < circuits.size(); ++j) {
        const std::array<uint32_t, MAX_PARAMS> other = angle_spread(circuits[j]);
        for (size_t k = 0; k < MAX_PARAMS; ++k)
            if (first[k] + other[k] > 0) points[k] = std::max(points[k], first[k] + other[k] + 1);
    }
    uint32_t most = 0;
    std::vector<Gate16> rotations;
    for (const auto& c : circuits)
        for (const Instr32& i : c)
            if (i.gate.rotation() && std::find(rotations.begin(), rotations.end(), i.gate) == rotations.end())
                rotations.push_back(i.gate);
    for (uint32_t p : points) most = std::max(most, p);
    if (rotations.empty()) {
        const RingCheck found = check_in_ring(circuits, width, CyclotomicRing::of(order), nullptr);
        if (found.overflow) {
            result.verdict = ExactVerdict::OVERFLOW;
            return result;
        }
        for (size_t j = 1; j < circuits.size(); ++j)
            if (!found.agrees[j]) result.differing.push_back(j);
        if (!result.differing.empty()) result.verdict = ExactVerdict::DIFFER;
        return result;
    }
    const uint32_t m = grid_order(std::max<uint32_t>(most, 1), order);
    if (m == 0) {
        result.verdict = ExactVerdict::OVERFLOW;
        return result;
    }
    result.order = std::lcm(order, m);
    const CyclotomicRing& ring = CyclotomicRing::of(result.order);
    std::vector<char> agrees(circuits.size(), 1);
    std::array<uint32_t, MAX_PARAMS> step{};
    SymbolicForms forms;
    for (;;) {
        forms.clear();
        for (Gate16 g : rotations) {
            const SymbolicRotation& r = *g.rotation();
            const uint32_t s = step[r.expr.a] + (r.expr.is_sum() ? step[r.expr.b] : 0);
            forms.emplace_back(g, rotation_form(r, s, m));
        }
        const RingCheck found = check_in_ring(circuits, width, ring, &forms);
        if (found.overflow) {
            result.verdict = ExactVerdict::OVERFLOW;
            return result;
        }
        for (size_t j = 1; j < circuits.size(); ++j) agrees[j] = agrees[j] && found.agrees[j];
        // The next grid point, input by input.
        size_t k = 0;
        while (k < MAX_PARAMS && (points[k] == 0 || ++step[k] == points[k])) {
            step[k] = 0;
            ++k;
        }
        if (k == MAX_PARAMS) break;
    }
    for (size_t j = 1; j < circuits.size(); ++j)
        if (!agrees[j]) result.differing.push_back(j);
    if (!result.differing.empty()) result.verdict = ExactVerdict::DIFFER;
    return result;
}

ExactUnitary exact_unitary(std::span<const Instr32> circuit, uint32_t width) {
    for (const Instr32& i : circuit) check(!i.gate.rotation(), "a symbolic rotation has no single exact form");
    check(width >= 1 && width <= MAX_EXACT_WIDTH, "width >= 1 && width <= MAX_EXACT_WIDTH");
    const std::vector<Instr32> one(circuit.begin(), circuit.end());
    const auto [order, inexact] = class_root_order(std::span(&one, 1));
    check(!inexact, "every gate has an exact form");
    const CyclotomicRing& ring = CyclotomicRing::of(order);
    ColumnSimulator sim(ring, width);
    ExactUnitary out;
    out.order = ring.order();
    out.dim = ring.dim();
    std::vector<int64_t> column = sim.column_buffer();
    OverflowFlag flag;
    for (size_t c = 0; c < sim.size(); ++c) {
        sim.run(one, c, column.data(), flag);
        out.words.insert(out.words.end(), column.begin(), column.end());
    }
    out.overflow = flag.hit;
    return out;
}

}  // namespace tandrel
