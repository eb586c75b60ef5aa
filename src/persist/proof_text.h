// The text file of proofs that `prune` writes and `verify` reads: one block per dropped member, blocks separated
// by an empty line. A block starts with a header for people, "# class <hex>, member <decimal>", then holds the
// member's proof in the display form of `Proof`, one line per entry:
//
//     # class 1a, member 3
//     0: Identity { cx(0, 1) t(0) cx(0, 1) tdg(0) (0 1) } <- 1, 2
//     1: Identity { cx(0, 1) cx(0, 1) (0 1) } <- ASSUME
//     ...
//
// Entry 0 is the identity the block proves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/proof.h"

namespace tandrel {

/// One block of a proofs file.
struct ProofBlock {
    /// The class and member its header names.
    uint64_t cls = 0;
    uint64_t member = 0;
    /// The line of the header (from 1).
    size_t line = 0;
    /// The entries, as read (indices not checked).
    Proof proof;
};

/// The most bytes a proofs file may have.
inline constexpr uint64_t MAX_PROOF_FILE_BYTES = uint64_t(1) << 32;

/// Reads a proofs file. Only a regular file is read (a FIFO or a device is refused without waiting on it). Every
/// problem throws: `FileError` ("Failed to read proofs <path>: ...") when the file cannot be read, `FormatError`
/// ("Failed to read proofs <path>, line <n>: ...") when a line is not a header, an entry in order, or empty; a
/// gate that is not registered, a qubit or permutation beyond 8 qubits or a number of more digits than any count
/// can have are format errors too. Linear in the size of the file.
std::vector<ProofBlock> read_proof_file(const std::string& path);

/// Parses the entries and headers of proofs text (`read_proof_file` without the file); `where` names the source
/// in messages.
std::vector<ProofBlock> parse_proof_text(std::string_view text, const std::string& where);

}  // namespace tandrel
