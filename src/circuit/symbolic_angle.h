// Symbolic rotation angles: a rotation family (rz, rx, ry, p) applied to an angle that is an input parameter
// p0 .. p7 or the sum of two of them. A symbolic rotation is a registered gate like any other (named "rz", with
// the parameter text "p0+p1"); its stored matrix is the rotation at fixed reference values, and whoever
// evaluates a circuit (the evaluator, the randomized check) fills in the matrix from its own parameter values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/qcomplex.h"

namespace tandrel {

class Rng;

/// The rotation families that take a symbolic angle. With c = cos(t/2), s = sin(t/2): rz(t) = diag(e^(-it/2),
/// e^(it/2)), rx(t) = [[c, -is], [-is, c]], ry(t) = [[c, -s], [s, c]], p(t) = diag(1, e^(it)).
enum class RotationFamily : uint8_t { RZ, RX, RY, P };

/// The family named `name` ("rz", "rx", "ry", "p"), if it is one.
std::optional<RotationFamily> rotation_family(std::string_view name);
/// "rz", "rx", "ry" or "p".
std::string_view family_name(RotationFamily family);

/// The most input parameters a search or a file may have.
constexpr size_t MAX_PARAMS = 8;

/// An angle: input `a`, or the sum of inputs `a` and `b` with a <= b (the same input twice included).
struct AngleExpr {
    static constexpr uint8_t NO_INPUT = 0xFF;
    uint8_t a = 0;
    uint8_t b = NO_INPUT;

    /// Number of distinct expressions over MAX_PARAMS inputs: the inputs, then the sums.
    static constexpr size_t COUNT = MAX_PARAMS + MAX_PARAMS * (MAX_PARAMS + 1) / 2;

    bool is_sum() const { return b != NO_INPUT; }
    /// The inputs it reads, as bits.
    uint8_t inputs() const { return uint8_t((1u << a) | (is_sum() ? 1u << b : 0u)); }
    /// A dense index below COUNT: the inputs first, then the sums in the order (0,0), (0,1), ..., (1,1), ...
    size_t index() const {
        if (!is_sum()) return a;
        // Row i of the sums (i, j), j >= i, starts after the rows 0 .. i-1 of MAX_PARAMS - r entries each.
        return MAX_PARAMS + size_t(a) * MAX_PARAMS - size_t(a) * (size_t(a) - 1) / 2 + (b - a);
    }
    /// Its index among the sums of `inputs` inputs, counted from `inputs` (the parameter numbering of the
    /// exports: P0 .. P(m-1) the inputs, then the sums in the order (0,0), (0,1), ..., (m-1,m-1)).
    size_t global_index(size_t inputs) const;
    /// "p0" or "p0+p1".
    std::string str() const;
    /// Reads "p<a>" or "p<a>+p<b>" (either order, inputs below MAX_PARAMS); the sum is stored with a <= b.
    static std::optional<AngleExpr> parse(std::string_view text);

    friend bool operator==(const AngleExpr&, const AngleExpr&) = default;
};

/// What a symbolic gate stands for: a family, an angle, and whether it is the adjoint (the rotation by minus the
/// angle, met only in backward evaluation).
struct SymbolicRotation {
    RotationFamily family;
    AngleExpr expr;
    bool dagger = false;

    friend bool operator==(const SymbolicRotation&, const SymbolicRotation&) = default;
};

/// The 2x2 matrix row by row of a rotation whose half angle has cosine `c` and sine `s`.
std::array<Qcomplex, 4> rotation_entries(RotationFamily family, double c, double s, bool dagger);

/// Values of the input parameters, with the half-angle cosine and sine of every expression made once.
struct AngleValues {
    std::array<double, MAX_PARAMS> inputs{};
    std::array<double, AngleExpr::COUNT> cos_half{};
    std::array<double, AngleExpr::COUNT> sin_half{};

    /// The tables for the given inputs.
    static AngleValues from_inputs(const std::array<double, MAX_PARAMS>& inputs);
    /// Inputs drawn uniformly from [1/2, 4 pi) (a full period of the half angle), from `rng`.
    static AngleValues from_random(Rng& rng);
    /// The fixed values behind the stored matrices of symbolic gates.
    static const AngleValues& reference();

    /// The rotation's matrix at these values, row by row.
    std::array<Qcomplex, 4> entries(const SymbolicRotation& r) const {
        const size_t i = r.expr.index();
        return rotation_entries(r.family, cos_half[i], sin_half[i], r.dagger);
    }
};

/// Which angles a circuit of a search may carry. By default every expression feeds at most one rotation, an
/// input used inside a sum is not also used alone, and a circuit reads at most two inputs and two sums.
struct ParamRule {
    /// Whether an expression may feed several rotations.
    bool reuse = false;
    uint8_t max_inputs = 2;
    uint8_t max_sums = 2;
};

/// The angles one circuit carries, as far as `ParamRule` looks at them.
struct ParamUsage {
    /// Expressions used (bits by `AngleExpr::index`).
    uint64_t exprs = 0;
    /// Inputs used alone, inputs used inside sums.
    uint8_t alone = 0;
    uint8_t in_sums = 0;
    /// Distinct sums used.
    uint8_t sums = 0;

    /// Whether a rotation by `e` may join the circuit.
    bool admits(AngleExpr e, const ParamRule& rule) const;
    /// Records a rotation by `e`.
    void add(AngleExpr e);
};

}  // namespace tandrel
