// Export of equivalence classes as a Quartz ECC-set JSON document. Quartz circuits carry no trailing
// permutation, so each member's permutation is written relative to a pivot member (as SWAP gates, as CX
// triples, or not at all); a class whose members carry several distinct permutations is written once per
// distinct pivot. The writer streams the document: keys are sorted first, then each export is built and written
// in turn, so memory stays at one class whatever the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/eccs.h"

namespace tandrel {

class OutputFile;

/// How a member's permutation relative to the pivot is written.
enum class SwapMode : uint8_t {
    GATE,  ///< one SWAP instruction per transposition
    CX,    ///< each SWAP as cx(a, b) cx(b, a) cx(a, b), for gate sets without swap
    OMIT,  ///< only the members whose permutation equals the pivot's; no swaps at all
};

/// "gate", "cx" or "omit"; nullopt for any other name.
std::optional<SwapMode> swap_mode_from_name(std::string_view name);

/// One written class: the member circuits relative to one pivot.
using ClassExport = std::vector<std::vector<Instr32>>;

/// One export of a class: the pivot member and the members written with it, in member order.
struct ExportPlan {
    size_t pivot;
    std::vector<size_t> members;
};

/// The exports of one class in pivot order. A pivot is a member not covered by an earlier pivot (a member is
/// covered when its permutation equals the pivot's); with OMIT an export holds only the covered members and is
/// dropped when it has fewer than two.
std::vector<ExportPlan> export_plans(const ECC& ecc, SwapMode mode);

/// The circuits of one export: each member's instructions followed by its permutation relative to the pivot's.
ClassExport export_circuits(const ECC& ecc, const ExportPlan& plan, SwapMode mode);

/// Every export of a class, materialised.
std::vector<ClassExport> generate_ecc_with_swap(const ECC& ecc, SwapMode mode = SwapMode::GATE);

/// What a document holds: exported classes (keys) and circuits over all of them.
struct ExportCounts {
    size_t classes = 0;
    size_t circuits = 0;
};

/// The counts `dump_quartz` and `dump_tket` write for the same mode, without writing.
ExportCounts export_counts(const ECCs& eccs, SwapMode mode);

/// The parts in which two ECC-set layouts differ.
struct EccSetLayout {
    /// Element 0 of the document.
    std::string_view document_header;
    /// Appends one circuit's header: its width (largest qubit of the export plus 1), gate count and class key.
    void (*circuit_header)(std::string& out, size_t width, size_t gates, std::string_view key);
    /// When set, chooses and orders the circuits of each export before it is written; an export left with fewer
    /// than two circuits is not written.
    void (*select)(ClassExport& circuits) = nullptr;
};

/// Streams the document [header, {"<class index in hex>_<export>": [circuit, ...], ...}] to `out`, keys in
/// byte order. Classes with fewer than two members are not written, but count in the class index.
void write_ecc_set(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, OutputFile& out);

/// The same document as text (for small collections and tests).
std::string ecc_set_text(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout);

/// The Quartz layout: [[0],[0]] as element 0 and circuit headers [width, gate count].
extern const EccSetLayout QUARTZ_LAYOUT;

/// Writes the document to `filepath`, replacing the file only once it is complete. Fails with FileError "Failed
/// to create file: ..." or FormatError "Failed to write JSON: ...".
void dump_quartz(const ECCs& eccs, const std::string& filepath, SwapMode mode = SwapMode::GATE);

}  // namespace tandrel
