// The compact binary file of equivalence classes and identity provers. A file is exactly the encoding of one
// value, with no header, tags, field names or padding; the reader must know which type it expects.
//
//   unsigned integers (counts, lengths, nqubits, raw permutations)   LEB128 varint of at most 32 bits: 7 bits per
//                                                                   byte, low group first, high bit on all but
//                                                                   the last; a fifth byte holds at most 4 bits
//   text                   varint byte length, then the UTF-8 bytes
//   sequence, map          varint count, then the elements (a map: key then value per entry)
//   record, tuple          the fields in order, nothing between them
//
//   Instr32   gate display name (text), then the two stored qubit bytes (255 in an empty slot)
//   Permut32  varint of the raw word
//   Circ      sequence of Instr32, then Permut32
//   ECCs      sequence of classes, each a sequence of members (sequence of Instr32, then Permut32); then nqubits
//   IdentityProver  assume: sequence of Circ; proved: count, then the Circs; circ_map: count, then per entry the
//                   key Circ and a sequence of Circ (the entries of both tables in their iteration order)
//
// Gates are stored by name, so a file stays valid in a process that numbers its gates differently as long as
// the same gates are registered there. Reading trusts nothing: a value that would later index outside a state or
// a table (a malformed permutation word, a qubit of 8 or more, equal qubits, a qubit count that is not the
// gate's, a qubit beyond its circuit's permutation or beyond the class file's qubit count, a member permutation
// on another number of qubits than the file's) fails the load, and no count in the file makes the reader
// allocate more than the file could hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "circuit/circ.h"
#include "circuit/instr.h"
#include "core/interrupt.h"
#include "core/permutation.h"
#include "identity/prover.h"
#include "search/eccs.h"

namespace tandrel {

class OutputFile;

namespace postcard {

/// The size of the output buffer, of the input buffer and of the scratch area that every text is read into (so a
/// longer text cannot be read).
inline constexpr size_t BUFFER_BYTES = 8192;

/// The decoder's messages.
inline constexpr std::string_view END_OF_BUFFER = "Hit the end of buffer, expected more data";
inline constexpr std::string_view BAD_VARINT =
    "Found a varint that didn't terminate. Is the usize too big for this platform?";
inline constexpr std::string_view BAD_UTF8 = "Tried to parse invalid utf-8";

/// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view bytes);

/// Encodes values into an output file through a buffer of `BUFFER_BYTES`.
class Encoder {
  public:
    explicit Encoder(OutputFile& out) : out_(out) {}

    void byte(uint8_t b) {
        if (used_ == buf_.size()) flush();
        buf_[used_++] = char(b);
    }
    /// A varint; a value above 32 bits is an internal failure (the format cannot hold it).
    void varint(uint64_t v);
    void text(std::string_view s);
    void gate(Gate16 g);
    void instr(Instr32 i);
    void perm(Permut32 p) { varint(p.raw); }
    void instrs(const std::vector<Instr32>& is);
    void circ(const Circ& c);
    void eccs(const ECCs& e);
    void prover(const IdentityProver& p);

    /// Hands the buffered bytes to the file.
    void flush();

  private:
    OutputFile& out_;
    std::array<char, BUFFER_BYTES> buf_;
    size_t used_ = 0;
    /// Display names by gate handle, formatted on first use (empty where not yet known).
    std::vector<std::string> names_;
    std::vector<bool> named_;
};

/// Decodes values from a regular file through a buffer of `BUFFER_BYTES`, reading no further than the size the
/// file had when it was opened. Malformed or inconsistent content, and a gate name that is not registered, fail
/// with FormatError "Failed to read postcard data: " and the reason.
class Decoder {
  public:
    /// Opens `path` for reading. A missing or unreadable file fails with FileError "Failed to open file: " and the
    /// operating system's text, and so does anything but a regular file (a directory, a FIFO, a device), which
    /// could block the reader or never end.
    explicit Decoder(const std::string& path);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    uint8_t byte() {
        if (pos_ == end_) refill();
        return uint8_t(buf_[pos_++]);
    }
    /// A varint of at most 32 bits (at most 5 bytes, the fifth with at most its low 4 bits set).
    uint32_t varint();
    /// A text, read into the scratch area and checked to be UTF-8; valid until the next text.
    std::string_view text();
    Gate16 gate();
    Instr32 instr();
    Permut32 perm();
    std::vector<Instr32> instrs();
    Circ circ();
    /// Classes whose members are all circuits on the file's qubit count (1 to 8), no class empty.
    ECCs eccs();
    /// A prover as stored; a repeated proved identity is kept once, a repeated rule key keeps its last rules.
    IdentityProver prover();

    /// A sequence or map count, and how many elements it is safe to reserve for it: no more than the bytes left
    /// could hold at `min_bytes` per element.
    struct Count {
        uint32_t n;
        size_t reserve;
    };
    Count count(size_t min_bytes);

    /// A sequence: its count, then `read_one()` for each element.
    template <class F>
    auto sequence(size_t min_bytes, F&& read_one) -> std::vector<decltype(read_one())> {
        const Count c = count(min_bytes);
        std::vector<decltype(read_one())> out;
        out.reserve(c.reserve);
        for (uint32_t k = 0; k < c.n; ++k) {
            interrupt_.tick();
            out.push_back(read_one());
        }
        return out;
    }

    /// Bytes not yet decoded (buffered or still in the file).
    uint64_t remaining() const { return (end_ - pos_) + file_left_; }

    /// Fails the load with FormatError "Failed to read postcard data: " + `reason`.
    [[noreturn]] static void fail(std::string_view reason);

  private:
    /// Fails the load unless every member of `e` is on its qubit count (see `eccs`).
    static void check_consistent(const ECCs& e);
    /// Reads the next part of the file into the buffer; at the end of the file (or on a read error) fails with
    /// `END_OF_BUFFER`.
    void refill();

    int fd_ = -1;
    uint64_t file_left_ = 0;  // bytes of the file not yet read into the buffer
    std::array<char, BUFFER_BYTES> buf_;
    size_t pos_ = 0, end_ = 0;
    std::array<char, BUFFER_BYTES> scratch_{};
    InterruptCounter interrupt_;
    /// Gates already looked up, by name.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Gate16, NameHash, std::equal_to<>> gates_;
};

}  // namespace postcard

/// Writes the class file of `eccs` to `filepath`, replacing the file only once it is complete. Fails with
/// FileError "Failed to create file: ..." or FormatError "Failed to write postcard data: " and the operating
/// system's text of the failed write (such as no space left on the device).
void dump_postcard(const ECCs& eccs, const std::string& filepath);

/// Reads a class file; bytes after the encoded value are ignored. Errors as `postcard::Decoder`.
ECCs eccs_from_postcard(const std::string& filepath);

/// Writes the prover file of `prover` to `filepath`; as `dump_postcard` of classes.
void dump_postcard(const IdentityProver& prover, const std::string& filepath);

/// Reads a prover file; as `eccs_from_postcard`. The identities are taken as they stand, without the randomized
/// identity check (one simulation each); the rule identities of the rewriting steps are then computed once
/// (`IdentityProver::index_rules`).
IdentityProver prover_from_postcard(const std::string& filepath);

}  // namespace tandrel
