#include "circuit/gate.h"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>

#include "circuit/gate_table.h"
#include "core/errors.h"
#include "core/fmt.h"

namespace tandrel {

namespace {

/// Whether `text` is the display string of `rec`, compared piecewise so that no string is built.
bool display_equals(const GateData& rec, std::string_view text) {
    if (!text.starts_with(rec.name)) return false;
    text.remove_prefix(rec.name.size());
    if (rec.params.empty()) return text.empty();
    for (size_t i = 0; i < rec.params.size(); ++i) {
        const std::string_view sep = i == 0 ? "(" : ", ";
        if (!text.starts_with(sep)) return false;
        text.remove_prefix(sep.size());
        if (!text.starts_with(rec.params[i])) return false;
        text.remove_prefix(rec.params[i].size());
    }
    return text == ")";
}

/// "u(a, b)": how a refused gate is named in the error, before it has a handle.
std::string display_of(const std::string& name, const std::vector<std::string>& params) {
    std::string out = name;
    fjoin_opt_braces(out, params.begin(), params.end(), ", ", "(", ")");
    return out;
}

/// Refuses a matrix with a NaN or infinite entry, or one that is not unitary within the tolerance. Everything
/// after registration (the kernels, the evaluator's canonical forms, adjoints as inverses) assumes a unitary,
/// and a matrix that is not one otherwise fails much later with a message that points elsewhere.
void check_unitary(const std::string& name, const std::vector<std::string>& params, const DenseMatrix& m) {
    const size_t n = m.nrows;
    for (size_t c = 0; c < n; ++c)
        for (size_t r = 0; r < n; ++r)
            if (!std::isfinite(m(r, c).re.v) || !std::isfinite(m(r, c).im.v))
                throw InvalidValue("Gate " + display_of(name, params) + ": matrix entry [" + std::to_string(r) + ", " +
                                   std::to_string(c) + "] is not finite");
    // U is unitary exactly when its columns are orthonormal: entry (i, j) of U†U - I is the inner product of
    // columns i and j, less 1 on the diagonal.
    double worst = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i; j < n; ++j) {
            std::complex<double> dot = 0.0;
            for (size_t k = 0; k < n; ++k)
                dot += std::conj(std::complex<double>(m(k, i).re.v, m(k, i).im.v)) *
                       std::complex<double>(m(k, j).re.v, m(k, j).im.v);
            if (i == j) dot -= 1.0;
            worst = std::max(worst, std::abs(dot));
        }
    }
    if (worst > Gate16::UNITARY_TOLERANCE) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ": matrix is not unitary (the largest entry of U\u2020U - I has magnitude %.3g; at most %g is "
                      "accepted)",
                      worst, Gate16::UNITARY_TOLERANCE);
        throw InvalidValue("Gate " + display_of(name, params) + text);
    }
}

}  // namespace

uint64_t gate_hash(const DenseMatrix& matrix) {
    SipHasher13 h;
    h.write_u64(matrix.nrows);
    h.write_u64(matrix.ncols);
    for (const Qcomplex& e : matrix.entries) {
        h.write_i64(e.re.percision_repr());
        h.write_i64(e.im.percision_repr());
    }
    return h.finish();
}

InstructionSet::InstructionSet() {
    for (const BuiltinGate& b : builtin_gates()) {
        DenseMatrix m = DenseMatrix::zeros(b.nrows, b.nrows);
        for (size_t r = 0; r < b.nrows; ++r)
            for (size_t c = 0; c < b.nrows; ++c) m(r, c) = b.rows[r * b.nrows + c];
        std::vector<std::string> params;
        if (!b.param.empty()) params.emplace_back(b.param);
        const size_t position = size();
        check_eq(add(std::string(b.name), std::move(params), std::move(m)).raw, position,
                 "built-in gates are registered at their table position");
    }
}

Gate16 InstructionSet::add(std::string name, std::vector<std::string> params, DenseMatrix matrix,
                           std::optional<SymbolicRotation> rotation) {
    const uint64_t hash = gate_hash(matrix);
    std::lock_guard lock(write_);
    // Only the hash decides: a gate whose matrix hashes like a registered one is that gate.
    for (size_t i = 0; i < hashes_.size(); ++i)
        if (hashes_[i] == hash) return Gate16{static_cast<uint16_t>(i)};
    const size_t n = count_.load(std::memory_order_relaxed);
    if (n == MAX_GATES) panic("Gate registry is full: at most 65536 gates can be registered");
    std::atomic<GateData*>& slot = segments_[n >> SEGMENT_BITS];
    GateData* segment = slot.load(std::memory_order_relaxed);
    if (!segment) {
        segment = new GateData[SEGMENT_SIZE];
        slot.store(segment, std::memory_order_relaxed);
    }
    hashes_.push_back(hash);
    GateData& rec = segment[n & (SEGMENT_SIZE - 1)];
    rec.name = std::move(name);
    rec.params = std::move(params);
    rec.matrix = std::move(matrix);
    rec.rotation = rotation;
    count_.store(n + 1, std::memory_order_release);
    return Gate16{static_cast<uint16_t>(n)};
}

Gate16 Gate16::make(std::string name, std::vector<std::string> params, DenseMatrix matrix) {
    if (!std::has_single_bit(matrix.nrows)) panic("Matrix must have a number of rows that is a power of two");
    if (matrix.ncols != matrix.nrows) panic("Matrix must be squared");
    check_eq(matrix.entries.size(), matrix.nrows * matrix.ncols, "matrix entries match its shape");
    check_unitary(name, params, matrix);
    return InstructionSet::get().add(std::move(name), std::move(params), std::move(matrix));
}

std::optional<Gate16> Gate16::from_name(std::string_view name) {
    const InstructionSet& set = InstructionSet::get();
    const size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        const Gate16 g{static_cast<uint16_t>(i)};
        if (display_equals(set[g], name)) return g;
    }
    // "family(expr)": a symbolic rotation not registered yet.
    const size_t open = name.find('(');
    if (open == std::string_view::npos || !name.ends_with(")")) return std::nullopt;
    std::string_view family_text = name.substr(0, open);
    constexpr std::string_view DAGGER = "\u2020";
    const bool dagger = family_text.ends_with(DAGGER);
    if (dagger) family_text.remove_suffix(DAGGER.size());
    const std::optional<RotationFamily> family = rotation_family(family_text);
    if (!family) return std::nullopt;
    const std::string_view inside = name.substr(open + 1, name.size() - open - 2);
    const std::optional<AngleExpr> expr = AngleExpr::parse(inside);
    // Only the canonical text names the gate (p0+p1, not p1+p0), so that a gate has one display string.
    if (!expr || expr->str() != inside) return std::nullopt;
    const Gate16 g = symbolic(*family, *expr);
    return dagger ? g.adjoint() : g;
}

namespace {
/// A symbolic rotation's registration: its name, parameter text and matrix at the reference values.
Gate16 register_rotation(const SymbolicRotation& r) {
    const std::array<Qcomplex, 4> e = AngleValues::reference().entries(r);
    DenseMatrix m = DenseMatrix::zeros(2, 2);
    for (size_t i = 0; i < 4; ++i) m(i / 2, i % 2) = e[i];
    std::string name(family_name(r.family));
    if (r.dagger) name += "\u2020";
    const Gate16 g = InstructionSet::get().add(std::move(name), {r.expr.str()}, std::move(m), r);
    // Another gate with the same reference matrix would take the rotation's place: refuse rather than mix them.
    if (g.rotation() != std::optional<SymbolicRotation>(r))
        panic("Gate " + g.str() + " has the reference matrix of the symbolic rotation " +
              std::string(family_name(r.family)) + "(" + r.expr.str() + ")");
    return g;
}
}  // namespace

Gate16 Gate16::symbolic(RotationFamily family, AngleExpr expr) { return register_rotation({family, expr, false}); }

size_t Gate16::count() { return InstructionSet::get().size(); }

std::string Gate16::name() const { return data().name; }

std::vector<std::string> Gate16::params() const { return data().params; }

unsigned Gate16::nqargs() const { return static_cast<unsigned>(std::countr_zero(data().matrix.nrows)); }

Gate16 Gate16::make_adjoint() const {
    const GateData& rec = data();
    if (rec.rotation) {
        SymbolicRotation r = *rec.rotation;
        r.dagger = !r.dagger;
        const Gate16 adj = register_rotation(r);
        InstructionSet::get().set_adjoint(*this, adj);
        return adj;
    }
    // Two threads may both get here; deduplication gives both the same handle, so both store the same link.
    const Gate16 adj = make(rec.name + "\u2020", rec.params, rec.matrix.adjoint());
    InstructionSet::get().set_adjoint(*this, adj);
    return adj;
}

std::string Gate16::str() const {
    const GateData& rec = data();
    return display_of(rec.name, rec.params);
}

std::string Gate16::debug() const { return "Gate(" + std::to_string(raw) + " -> " + str() + ")"; }

Gate16 NamedGate::resolve() const {
    const std::optional<Gate16> g = Gate16::from_name(name_);
    if (!g) panic(std::string("Built-in gate ") + name_ + " is not registered");
    resolved_.store(g->raw, std::memory_order_relaxed);
    return *g;
}

}  // namespace tandrel
