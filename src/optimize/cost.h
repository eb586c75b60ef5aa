// What the optimiser minimises: a primary count (all gates, two-qubit gates or T gates) with the total gate count
// as the tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "circuit/instr.h"

namespace tandrel {

/// The primary count of a cost.
enum class CostKind : uint8_t {
    GATES,  ///< every gate
    CX,     ///< two-qubit gates
    T,      ///< t and tdg gates
};

/// "gates", "cx" or "t"; nothing for any other name.
std::optional<CostKind> cost_kind_from_name(std::string_view name);

/// A circuit's cost: the primary count, then the total gate count. Ordered lexicographically.
struct Cost {
    int64_t primary = 0;
    int64_t total = 0;
    friend bool operator==(const Cost&, const Cost&) = default;
    friend std::strong_ordering operator<=>(const Cost&, const Cost&) = default;
    Cost operator+(Cost o) const { return {primary + o.primary, total + o.total}; }
    Cost operator-(Cost o) const { return {primary - o.primary, total - o.total}; }
    /// "(primary, total)".
    std::string str() const { return "(" + std::to_string(primary) + ", " + std::to_string(total) + ")"; }
};

/// The contribution of one gate.
Cost gate_cost(Instr32 g, CostKind kind);

/// The cost of a gate sequence.
Cost sequence_cost(std::span<const Instr32> gates, CostKind kind);

}  // namespace tandrel
