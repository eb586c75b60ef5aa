// Export of equivalence classes in the older ECC-set layout that TKET's rewriter reads: element 0 is [], and
// every circuit header is [width, 0, 0, gate count, [class key], []]. TKET names a fixed set of operations and
// has no swap gate, so permutations are written as CX triples (or left out), and a class holding a gate TKET
// cannot name is refused before anything is written.
#pragma once

#include <string>

#include "persist/quartz_json.h"

namespace tandrel {

/// The gates TKET's rewriter knows by name, as text for messages.
extern const char* const TKET_GATES;

/// The TKET layout of `write_ecc_set`.
extern const EccSetLayout TKET_LAYOUT;

/// Fails with FormatError "Failed to export for TKET: ..." when `mode` is GATE or a written class holds a gate
/// that TKET cannot name.
void check_tket_export(const ECCs& eccs, SwapMode mode);

/// Checks as above, then writes the document to `filepath`, replacing the file only once it is complete.
void dump_tket(const ECCs& eccs, const std::string& filepath, SwapMode mode = SwapMode::CX);

}  // namespace tandrel
