#include "circuit/gate_table.h"

namespace tandrel {

namespace {

// The constants are the IEEE doubles as written, stored rather than computed, so that every process starts from
// bit-identical matrices (note 0.5000000000000001 and the ...475 imaginary parts of the T phases). Each stands
// beside its exact value, so that a gate's two forms are stated in one place.
constexpr double R = 0.7071067811865476;

/// A matrix entry in both forms.
struct Entry {
    Qcomplex value;
    RootSum exact;
};

/// e^(2 pi i num / den), stored as the doubles re + i im.
constexpr Entry turn(uint8_t num, uint8_t den, double re, double im) {
    return {{re, im}, RootSum{{RootTerm{1, num, den}}, 1, 0}};
}

constexpr Entry ZERO{{0.0, 0.0}, RootSum{}};
constexpr Entry ONE = turn(0, 1, 1.0, 0.0);
constexpr Entry MINUS_ONE{{-1.0, 0.0}, RootSum{{RootTerm{-1, 0, 1}}, 1, 0}};
constexpr Entry I = turn(1, 4, 0.0, 1.0);
constexpr Entry MINUS_I = turn(3, 4, 0.0, -1.0);
// 1/sqrt2 = (w - w^3) / 2 with w = e^(i pi / 4).
constexpr Entry HALF_ROOT2{{R, 0.0}, RootSum{{RootTerm{1, 1, 8}, RootTerm{-1, 3, 8}}, 2, 1}};
constexpr Entry MINUS_HALF_ROOT2{{-R, 0.0}, RootSum{{RootTerm{-1, 1, 8}, RootTerm{1, 3, 8}}, 2, 1}};

template <size_t K>
constexpr BuiltinGate gate(std::string_view name, std::string_view param, const Entry (&entries)[K]) {
    constexpr size_t nrows = K == 4 ? 2 : 4;
    static_assert(K == nrows * nrows);
    BuiltinGate g{name, param, nrows, {}, {}};
    for (size_t i = 0; i < K; ++i) {
        g.rows[i] = entries[i].value;
        g.exact[i] = entries[i].exact;
    }
    return g;
}

constexpr BuiltinGate one_qubit(std::string_view name, Entry a, Entry b, Entry c, Entry d) {
    return gate(name, {}, {a, b, c, d});
}

/// diag(1, p): the phase gates.
constexpr BuiltinGate phase(std::string_view name, Entry p, std::string_view param = {}) {
    return gate(name, param, {ONE, ZERO, ZERO, p});
}

/// The controlled form of a one-qubit matrix [[a, b], [c, d]] acting on the second argument.
constexpr BuiltinGate controlled(std::string_view name, Entry a, Entry b, Entry c, Entry d) {
    return gate(name, {},
                {ONE, ZERO, ZERO, ZERO,  //
                 ZERO, ONE, ZERO, ZERO,  //
                 ZERO, ZERO, a, b,       //
                 ZERO, ZERO, c, d});
}

constexpr BuiltinGate BUILTIN_GATES[] = {
    one_qubit("i", ONE, ZERO, ZERO, ONE),
    one_qubit("h", HALF_ROOT2, HALF_ROOT2, HALF_ROOT2, MINUS_HALF_ROOT2),
    one_qubit("x", ZERO, ONE, ONE, ZERO),
    one_qubit("z", ONE, ZERO, ZERO, MINUS_ONE),
    one_qubit("y", ZERO, MINUS_I, I, ZERO),
    phase("s", I),
    phase("sdg", MINUS_I),
    phase("t", turn(1, 8, 0.7071067811865476, 0.7071067811865475)),
    phase("tdg", turn(7, 8, 0.7071067811865476, -0.7071067811865475)),
    controlled("cx", ZERO, ONE, ONE, ZERO),
    controlled("cz", ONE, ZERO, ZERO, MINUS_ONE),
    controlled("cy", ZERO, MINUS_I, I, ZERO),
    controlled("cs", ONE, ZERO, ZERO, I),
    controlled("csdg", ONE, ZERO, ZERO, MINUS_I),
    gate("swap", {},
         {ONE, ZERO, ZERO, ZERO,  //
          ZERO, ZERO, ONE, ZERO,  //
          ZERO, ONE, ZERO, ZERO,  //
          ZERO, ZERO, ZERO, ONE}),
    phase("t1/2", turn(1, 16, 0.9238795325112867, 0.3826834323650898)),
    phase("tdg1/2", turn(15, 16, 0.9238795325112867, -0.3826834323650898)),
    // The rz gates are phase gates diag(1, e^(i theta)), so theta = pi/3 is a sixth of a turn.
    phase("rz", turn(1, 6, 0.5000000000000001, 0.8660254037844386), "pi/3"),
    phase("rz", turn(5, 6, 0.5000000000000001, -0.8660254037844386), "-pi/3"),
    phase("rz", turn(1, 10, 0.8090169943749475, 0.5877852522924731), "pi/5"),
    phase("rz", turn(9, 10, 0.8090169943749475, -0.5877852522924731), "-pi/5"),
    phase("rz", turn(1, 32, 0.9807852804032304, 0.19509032201612825), "pi/16"),
    phase("rz", turn(31, 32, 0.9807852804032304, -0.19509032201612825), "-pi/16"),
};

static_assert(std::size(BUILTIN_GATES) == 23);

}  // namespace

std::span<const BuiltinGate> builtin_gates() { return BUILTIN_GATES; }

}  // namespace tandrel
