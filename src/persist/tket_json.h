// Export of equivalence classes in the older ECC-set layout that TKET's rewriter reads: element 0 is [], and
// every circuit header is [width, 0, 0, gate count, [class key], []]. TKET names a fixed set of operations and
// has no swap gate, so permutations are written as CX triples (or left out), and a class holding a gate TKET
// cannot name is refused before anything is written.
#pragma once

#include <string>
#include <vector>

#include "persist/quartz_json.h"

namespace tandrel {

/// The gates TKET's rewriter knows by name, as text for messages.
extern const char* const TKET_GATES;

/// The TKET layout of `write_ecc_set` (its circuits chosen and ordered by `select_tket_circuits`).
extern const EccSetLayout TKET_LAYOUT;

/// Whether the instructions of `circuit` form one group over shared qubits. TKET's pattern matcher never matches
/// a pattern of several groups that share no qubit, so such a circuit is of no use to it. A circuit of at most
/// one instruction is connected.
bool is_connected(const std::vector<Instr32>& circuit);

/// The circuits of one export as TKET gets them: the disconnected ones left out, and the cheapest first (fewest
/// CX, then fewest gates; TKET takes the first circuit for the class's representative), the others in their
/// order.
void select_tket_circuits(ClassExport& circuits);

/// What the TKET layout writes, and what it leaves out.
struct TketExportCounts {
    size_t classes = 0;
    size_t circuits = 0;
    /// Disconnected circuits left out.
    size_t disconnected = 0;
    /// Exports not written since they were left with fewer than two circuits.
    size_t dropped = 0;
};

/// The counts of `dump_tket` for the same mode, without writing.
TketExportCounts tket_export_counts(const ECCs& eccs, SwapMode mode);

/// Fails with FormatError "Failed to export for TKET: ..." when `mode` is GATE or a written class holds a gate
/// that TKET cannot name.
void check_tket_export(const ECCs& eccs, SwapMode mode);

/// Checks as above, then writes the document to `filepath`, replacing the file only once it is complete.
void dump_tket(const ECCs& eccs, const std::string& filepath, SwapMode mode = SwapMode::CX);

}  // namespace tandrel
