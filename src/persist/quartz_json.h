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

/// The parameters of a document with symbolic rotations: the number of inputs and the values the classes were
/// found at.
struct ParamTable {
    size_t inputs = 0;
    std::vector<double> values;

    /// The table of a collection: inputs up to the largest one a class reads, at the reference values.
    static ParamTable of(const ECCs& eccs);
    /// Whether any class holds a symbolic rotation.
    static bool any_symbolic(const ECCs& eccs);
};

/// How one circuit names its parameters: the inputs it reads and its parameters in all (inputs and sums).
struct CircuitParams {
    size_t inputs = 0;
    size_t total = 0;
};

/// The parts in which two ECC-set layouts differ.
struct EccSetLayout {
    /// Element 0 of the document (without symbolic rotations).
    std::string_view document_header;
    /// Appends one circuit's header: its width (largest qubit of the export plus 1), gate count, class key and
    /// parameter counts.
    void (*circuit_header)(std::string& out, size_t width, size_t gates, std::string_view key,
                           CircuitParams params);
    /// How parameters are named. Global: the document's parameter table (element 0) defines P0 .. P(m-1) as the
    /// inputs and the sums after them, and circuits name them by these indices. Local: each circuit numbers the
    /// inputs of its class from P0 in the order of first use in the class, and defines each sum it uses by an
    /// "add" gate before its first use (such gates are not counted in the header's gate count).
    bool local_params = false;
    /// When set, chooses and orders the circuits of each export before it is written; an export left with fewer
    /// than two circuits is not written.
    void (*select)(ClassExport& circuits) = nullptr;
};

/// Streams the document [header, {"<class index in hex>_<export>": [circuit, ...], ...}] to `out`, keys in
/// byte order. Classes with fewer than two members are not written, but count in the class index. With symbolic
/// rotations the header of a global layout is the parameter table `params` (`ParamTable::of` when absent).
void write_ecc_set(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout, OutputFile& out,
                   const ParamTable* params = nullptr);

/// The same document as text (for small collections and tests).
std::string ecc_set_text(const ECCs& eccs, SwapMode mode, const EccSetLayout& layout,
                         const ParamTable* params = nullptr);

/// A double as the exact rational it is, "numerator/denominator" with a power-of-two denominator ("3/4", "5").
std::string exact_rational(double value);

/// The Quartz layout: [[0],[0]] as element 0 (or the parameter table [[n, "", ..., ["add", ["P<k>"], ["P<a>",
/// "P<b>"]], ...], [m, "<value>", ...]] with symbolic rotations) and circuit headers [width, gate count].
extern const EccSetLayout QUARTZ_LAYOUT;

/// Writes the document to `filepath`, replacing the file only once it is complete. Fails with FileError "Failed
/// to create file: ..." or FormatError "Failed to write JSON: ..." (also for a table with fewer inputs than a
/// class reads).
void dump_quartz(const ECCs& eccs, const std::string& filepath, SwapMode mode = SwapMode::GATE,
                 const ParamTable* params = nullptr);

}  // namespace tandrel
