/*
 * Maps rotation family names to and from the enum and reads and prints angle expressions. It
 * builds a rotation's 2x2 matrix from the cosine and sine of its half angle. `AngleValues`
 * computes those half-angle values once for every expression, so evaluation only looks them up by
 * `AngleExpr::index`. `ParamUsage` tracks the angles a circuit already carries. `admits` checks a
 * new angle against a `ParamRule` and `add` records it without checking, so a caller calls
 * `admits` first.
 */
#include "circuit/symbolic_angle.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "core/panic.h"
#include "core/rng.h"

namespace tandrel {

namespace {
// 2 pi as a double literal.
constexpr double TWO_PI = 6.283185307179586;

/// Reads "p<digit>" at the start of `text`; advances past it.
std::optional<uint8_t> read_input(std::string_view& text) {
    // Only one digit is read, so "p10" leaves "0" behind and `parse` refuses it.
    if (text.size() < 2 || text[0] != 'p' || text[1] < '0' || text[1] > '9') return std::nullopt;
    const uint8_t k = uint8_t(text[1] - '0');
    text.remove_prefix(2);
    // This refuses "p8" and "p9".
    if (k >= MAX_PARAMS) return std::nullopt;
    return k;
}
}  // namespace

std::optional<RotationFamily> rotation_family(std::string_view name) {
    if (name == "rz") return RotationFamily::RZ;
    if (name == "rx") return RotationFamily::RX;
    if (name == "ry") return RotationFamily::RY;
    if (name == "p") return RotationFamily::P;
    return std::nullopt;
}

std::string_view family_name(RotationFamily family) {
    switch (family) {
        case RotationFamily::RZ: return "rz";
        case RotationFamily::RX: return "rx";
        case RotationFamily::RY: return "ry";
        case RotationFamily::P: return "p";
    }
    // Reached only for a value outside the four enumerators.
    panic("unknown rotation family");
}

size_t AngleExpr::global_index(size_t m) const {
    if (!is_sum()) return a;
    // Rows 0 .. a-1 of the sums over m inputs hold m - r entries each, a*m - a(a-1)/2 in all. With
    // m = 2 the sums (0,0), (0,1), (1,1) get 2, 3, 4. For (1,1): 2 + 2 + 0 = 4.
    const size_t row_start = size_t(a) * m - size_t(a) * (size_t(a) - 1) / 2;
    return m + row_start + (b - a);
}

std::string AngleExpr::str() const {
    std::string out(1, 'p');
    out += std::to_string(a);
    if (is_sum()) {
        out += "+p";
        out += std::to_string(b);
    }
    return out;
}

std::optional<AngleExpr> AngleExpr::parse(std::string_view text) {
    const std::optional<uint8_t> a = read_input(text);
    if (!a) return std::nullopt;
    // A lone input is stored with `b` set to NO_INPUT.
    if (text.empty()) return AngleExpr{*a, NO_INPUT};
    if (text[0] != '+') return std::nullopt;
    text.remove_prefix(1);
    const std::optional<uint8_t> b = read_input(text);
    if (!b || !text.empty()) return std::nullopt;
    // Ordering the pair makes "p1+p0" equal "p0+p1". A repeated input such as "p2+p2" stays a sum.
    return AngleExpr{std::min(*a, *b), std::max(*a, *b)};
}

std::array<Qcomplex, 4> rotation_entries(RotationFamily family, double c, double s, bool dagger) {
    // The adjoint is the rotation by minus the angle: the sine changes sign.
    if (dagger) s = -s;
    const Qcomplex zero{0.0, 0.0};
    switch (family) {
        // The first entry is e^(-it/2) = c - is and the last is e^(it/2) = c + is.
        case RotationFamily::RZ: return {Qcomplex{c, -s}, zero, zero, Qcomplex{c, s}};
        case RotationFamily::RX: return {Qcomplex{c, 0.0}, Qcomplex{0.0, -s}, Qcomplex{0.0, -s}, Qcomplex{c, 0.0}};
        case RotationFamily::RY: return {Qcomplex{c, 0.0}, Qcomplex{-s, 0.0}, Qcomplex{s, 0.0}, Qcomplex{c, 0.0}};
        case RotationFamily::P:
            // e^(it) = (c + is)^2.
            return {Qcomplex{1.0, 0.0}, zero, zero, Qcomplex{c * c - s * s, 2.0 * c * s}};
    }
    panic("unknown rotation family");
}

AngleValues AngleValues::from_inputs(const std::array<double, MAX_PARAMS>& inputs) {
    AngleValues v;
    v.inputs = inputs;
    for (uint8_t a = 0; a < MAX_PARAMS; ++a) {
        // `b` runs one past the last input. That extra value stands for `a` alone, so the loops
        // fill the 8 inputs and 36 sums exactly once, 44 = COUNT.
        for (uint8_t b = a; b <= MAX_PARAMS; ++b) {
            const AngleExpr e{a, b == MAX_PARAMS ? AngleExpr::NO_INPUT : b};
            const double t = inputs[a] + (e.is_sum() ? inputs[b] : 0.0);
            // Halves are stored because every family's matrix is written in t/2.
            v.cos_half[e.index()] = std::cos(t / 2);
            v.sin_half[e.index()] = std::sin(t / 2);
        }
    }
    return v;
}

AngleValues AngleValues::from_random(Rng& rng) {
    std::array<double, MAX_PARAMS> inputs{};
    for (double& x : inputs) x = 0.5 + rng.uniform() * (2 * TWO_PI - 0.5);
    return from_inputs(inputs);
}

const AngleValues& AngleValues::reference() {
    // Far apart and with no small integer relation among them, so that the reference matrices of distinct
    // symbolic gates differ (checked when they are registered).
    static const AngleValues REFERENCE = [] {
        std::array<double, MAX_PARAMS> inputs{};
        // For example, k = 0 gives 0.7 + 1.3*sqrt(3), about 2.95, and k = 1 gives 0.7 +
        // 1.3*sqrt(5) + 0.11, about 3.72.
        for (size_t k = 0; k < MAX_PARAMS; ++k) inputs[k] = 0.7 + 1.3 * std::sqrt(double(2 * k + 3)) + 0.11 * k * k;
        return from_inputs(inputs);
    }();
    return REFERENCE;
}

bool ParamUsage::admits(AngleExpr e, const ParamRule& rule) const {
    // Indices stay below COUNT = 44, so one 64-bit mask holds every expression.
    const uint64_t bit = uint64_t(1) << e.index();
    const bool seen = (exprs & bit) != 0;
    // An expression already present adds no inputs or sums, so only `reuse` decides.
    if (seen) return rule.reuse;
    if (e.is_sum()) {
        if (e.inputs() & alone) return false;
        if (sums + 1 > rule.max_sums) return false;
    } else if (e.inputs() & in_sums) {
        return false;
    }
    // This counts the distinct inputs after the addition. With p0 used alone, adding p1+p2 gives 3
    // inputs, and the default limit of 2 refuses it.
    return std::popcount(unsigned(alone | in_sums | e.inputs())) <= rule.max_inputs;
}

void ParamUsage::add(AngleExpr e) {
    const uint64_t bit = uint64_t(1) << e.index();
    // A repeat changes nothing, so `sums` counts distinct sums.
    if (exprs & bit) return;
    exprs |= bit;
    if (e.is_sum()) {
        in_sums |= e.inputs();
        ++sums;
    } else {
        alone |= e.inputs();
    }
}

}  // namespace tandrel
