/*
 * Turns cost-kind names and gates into `Cost` pairs: every gate adds 1 to the total, and adds to
 * the primary count only when it is of the kind counted; a sequence's cost is the plain sum.
 */
#include "optimize/cost.h"

namespace tandrel {

std::optional<CostKind> cost_kind_from_name(std::string_view name) {
    if (name == "gates") return CostKind::GATES;
    if (name == "cx") return CostKind::CX;
    if (name == "t") return CostKind::T;
    return std::nullopt;
}

Cost gate_cost(Instr32 g, CostKind kind) {
    switch (kind) {
        case CostKind::GATES:
            return {1, 1};
        case CostKind::CX:
            return {g.qargs.len() == 2 ? 1 : 0, 1};
        case CostKind::T:
            return {g.gate == T.get() || g.gate == TDG.get() ? 1 : 0, 1};
    }
    // Reached only for a value outside the listed kinds, which then counts like GATES.
    return {1, 1};
}

Cost sequence_cost(std::span<const Instr32> gates, CostKind kind) {
    Cost c;
    for (const Instr32& g : gates) c = c + gate_cost(g, kind);
    return c;
}

}  // namespace tandrel
