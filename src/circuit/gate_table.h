// The built-in gates: the one table of their names, parameters, stored matrix constants and exact entries. The
// registry starts with exactly these records, in this order, so a built-in gate's handle is its position here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/qcomplex.h"

namespace tandrel {

/// coef * e^(2 pi i num / den): one term of an exact matrix entry, a signed root of unity.
struct RootTerm {
    int8_t coef = 0;
    uint8_t num = 0;
    /// The root's order (a turn is split into `den` parts); at least 1.
    uint8_t den = 1;
};

/// An exact matrix entry: the sum of its first `nterms` terms, divided by 2^halvings. No terms is zero.
struct RootSum {
    std::array<RootTerm, 2> terms{};
    uint8_t nterms = 0;
    uint8_t halvings = 0;
};

/// One built-in gate: its name, its parameter (empty when it has none) and its 2x2 or 4x4 matrix row by row,
/// both as the stored doubles the registry holds and as exact sums of roots of unity.
struct BuiltinGate {
    std::string_view name;
    std::string_view param;
    /// Number of matrix rows: 2 for a one-qubit gate, 4 for a two-qubit gate.
    size_t nrows;
    /// The entries row by row; only the first nrows * nrows are used.
    std::array<Qcomplex, 16> rows;
    /// The same entries exactly, row by row.
    std::array<RootSum, 16> exact;
};

/// The 23 built-in gates in handle order.
std::span<const BuiltinGate> builtin_gates();

}  // namespace tandrel
