/*
 * Encodes equivalence classes and identity provers into the postcard byte format and decodes them
 * back, refusing any content that would break an invariant later. The encoder packs values into
 * its fixed buffer and hands each full buffer to an OutputFile, which `write_file` opens
 * unbuffered and commits after a final flush. The decoder pulls bytes from a regular file through
 * its own buffer, never past the size seen at open, and clamps every count against the bytes left
 * before reserving memory. Gate names are resolved through `Gate16::from_name` and cached per
 * decoder; a loaded prover is then indexed with OS-seeded generators.
 */
#include "persist/postcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/panic.h"
#include "persist/output_file.h"

namespace tandrel {

namespace postcard {

namespace {

/// The fewest bytes an encoded element can take, which bounds the elements a count may reserve.
constexpr size_t MIN_INSTR_BYTES = 3;   // empty name, two qubit bytes
constexpr size_t MIN_MEMBER_BYTES = 2;  // no instructions, one-byte permutation
// A circuit is at least a one-byte instruction count of zero and a one-byte permutation varint.
constexpr size_t MIN_CIRC_BYTES = 2;
// A class is at least its one-byte member count.
constexpr size_t MIN_CLASS_BYTES = 1;
constexpr size_t MIN_RULE_BYTES = MIN_CIRC_BYTES + 1;  // key, empty rule list

// Shows both raw qubit bytes as numbers for an error message, so an empty slot appears as its
// stored value rather than being hidden.
std::string qubit_text(const QArgs16& q) {
    std::string out = "(";
    out += std::to_string(q.raw[0]);
    out += ", ";
    out += std::to_string(q.raw[1]);
    out += ')';
    return out;
}

}  // namespace

// Bytes below 0x80 take one step; every other byte must open a 2, 3 or 4 byte form. Stray
// continuation bytes 80..BF and the lead bytes C0, C1 and F5..FF fall to the final branch and
// fail. For example E0 A0 80 passes, but E0 9F BF fails because after E0 the second byte must be
// at least A0.
bool is_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        // The allowed range of the second byte depends on the first; every later byte is 80 .. BF.
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;       // no overlong forms
            else if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;       // no overlong forms
            else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // The length test comes first so that p[1] and the later bytes are only read when the
        // whole form lies inside the input.
        if (size_t(end - p) < len || p[1] < lo || p[1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        p += len;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Encoder

void Encoder::varint(uint64_t v) {
    check(v <= UINT32_MAX, "value <= u32::MAX");
    // Emits the low 7 bits per byte with the high bit set while more remain; 300 becomes AC 02.
    while (v >= 0x80) {
        byte(uint8_t(v | 0x80));
        v >>= 7;
    }
    byte(uint8_t(v));
}

void Encoder::text(std::string_view s) {
    // The length goes first, then the bytes are copied in pieces that fit the free buffer space,
    // flushing whenever it is full, so a text longer than the buffer is still written whole.
    varint(s.size());
    while (!s.empty()) {
        if (used_ == buf_.size()) flush();
        const size_t n = std::min(s.size(), buf_.size() - used_);
        std::memcpy(buf_.data() + used_, s.data(), n);
        used_ += n;
        s.remove_prefix(n);
    }
}

void Encoder::gate(Gate16 g) {
    // The caches grow to the highest handle seen; `named_` tells a formatted name apart from a
    // slot that only exists because of the resize, so `str()` runs once per gate.
    if (g.raw >= names_.size()) {
        names_.resize(size_t(g.raw) + 1);
        named_.resize(size_t(g.raw) + 1);
    }
    if (!named_[g.raw]) {
        names_[g.raw] = g.str();
        named_[g.raw] = true;
    }
    text(names_[g.raw]);
}

void Encoder::instr(Instr32 i) {
    gate(i.gate);
    // The stored qubit bytes go out verbatim, an empty slot included, which is what
    // `Decoder::instr` validates.
    byte(i.qargs.raw[0]);
    byte(i.qargs.raw[1]);
}

void Encoder::instrs(const std::vector<Instr32>& is) {
    varint(is.size());
    for (Instr32 i : is) instr(i);
}

void Encoder::circ(const Circ& c) {
    instrs(c.instrs);
    perm(c.perm);
}

void Encoder::eccs(const ECCs& e) {
    // Ticks once per class; the class count, each member's instructions and permutation, and
    // finally nqubits must stay in the order `Decoder::eccs` reads them.
    InterruptCounter interrupt(256);
    varint(e.eccs.size());
    for (const ECC& cls : e.eccs) {
        interrupt.tick();
        varint(cls.members.size());
        for (const EccMember& m : cls.members) {
            instrs(m.instrs);
            perm(m.perm);
        }
    }
    varint(e.nqubits);
}

// The three tables are written in the order `Decoder::prover` reads them: the assumed circuits,
// only the key circuit of each proved entry, then each rule key followed by its sequence of
// alternatives.
void Encoder::prover(const IdentityProver& p) {
    InterruptCounter interrupt(256);
    varint(p.assume.size());
    for (const IdentityCirc& id : p.assume) circ(id.circ);
    varint(p.proved.size());
    for (const auto& e : p.proved) {
        interrupt.tick();
        circ(e.key.circ);
    }
    varint(p.circ_map.size());
    for (const auto& e : p.circ_map) {
        interrupt.tick();
        circ(e.key);
        varint(e.value.size());
        for (const Circ& c : e.value) circ(c);
    }
}

// Called whenever the buffer fills and once by `write_file` at the end; without that last call the
// tail of the encoding would never reach the file.
void Encoder::flush() {
    out_.write(std::string_view(buf_.data(), used_));
    used_ = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Decoder

Decoder::Decoder(const std::string& path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once (and is then refused).
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Each failure path below closes the descriptor itself, since a throwing constructor never
    // runs the destructor.
    if (fd_ < 0) throw FileError("Failed to open file: " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // errno is saved before `close`, which may overwrite it.
        const int err = errno;
        ::close(fd_);
        throw FileError("Failed to open file: " + os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw FileError("Failed to open file: " +
                        (S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("Not a regular file")));
    }
    // The size at open caps all later reads, so `remaining` and the count clamps rely on it.
    file_left_ = uint64_t(st.st_size);
}

Decoder::~Decoder() {
    if (fd_ >= 0) ::close(fd_);
}

void Decoder::fail(std::string_view reason) {
    throw FormatError("Failed to read postcard data: " + std::string(reason));
}

void Decoder::refill() {
    // Asking for more after the file's bytes are used up means the data is truncated.
    if (file_left_ == 0) fail(END_OF_BUFFER);
    const size_t want = size_t(std::min<uint64_t>(file_left_, buf_.size()));
    ssize_t n;
    // Reads no more than the file has left, retrying reads interrupted by a signal.
    do n = ::read(fd_, buf_.data(), want);
    while (n < 0 && errno == EINTR);
    // A read error, or a file that shrank since it was opened, ends the data here.
    if (n <= 0) {
        // Zeroing the count keeps `remaining` from promising bytes that will never arrive.
        file_left_ = 0;
        fail(END_OF_BUFFER);
    }
    file_left_ -= uint64_t(n);
    pos_ = 0;
    end_ = size_t(n);
}

uint32_t Decoder::varint() {
    uint32_t v = 0;
    // The fifth byte holds bits 28 to 31, so only its low 4 bits may be set: FF FF FF FF 0F is
    // UINT32_MAX, while a fifth byte of 10 or with its high bit set fails.
    for (unsigned i = 0; i < 5; ++i) {
        const uint8_t b = byte();
        v |= uint32_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            if (i == 4 && b > 0x0F) fail(BAD_VARINT);
            return v;
        }
    }
    fail(BAD_VARINT);
}

std::string_view Decoder::text() {
    const uint32_t len = varint();
    // Lengths above the scratch area are refused before copying, so no text can overrun it.
    if (len > scratch_.size()) fail(END_OF_BUFFER);
    size_t got = 0;
    while (got < len) {
        // A text may straddle several refills; the pieces are gathered into scratch_, which later
        // texts overwrite.
        if (pos_ == end_) refill();
        const size_t n = std::min(size_t(len) - got, end_ - pos_);
        std::memcpy(scratch_.data() + got, buf_.data() + pos_, n);
        pos_ += n;
        got += n;
    }
    const std::string_view s(scratch_.data(), len);
    if (!is_utf8(s)) fail(BAD_UTF8);
    return s;
}

namespace {

/// A gate name read from a file as it can stand in a one-line message: control characters escaped, and cut (at a
/// character boundary) after 40 bytes.
std::string shown_name(std::string_view name) {
    constexpr size_t SHOWN = 40;
    size_t len = std::min(name.size(), SHOWN);
    while (len < name.size() && len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    std::string out;
    for (const char c : name.substr(0, len)) {
        const auto u = static_cast<unsigned char>(c);
        // A newline, for example, is shown as \x0a, keeping the message on one line.
        if (u < 0x20 || u == 0x7f) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 15];
        } else {
            out += c;
        }
    }
    if (len < name.size()) out += "...";
    return out;
}

}  // namespace

Gate16 Decoder::gate() {
    const std::string_view name = text();
    // The transparent hash lets the scratch view be looked up without building a string; only a
    // new name is copied into the cache.
    if (auto it = gates_.find(name); it != gates_.end()) return it->second;
    const std::optional<Gate16> g = Gate16::from_name(name);
    if (!g) fail("gate '" + shown_name(name) + "' is not registered in this process");
    gates_.emplace(std::string(name), *g);
    return *g;
}

Instr32 Decoder::instr() {
    Instr32 i{gate(), QArgs16{}};
    i.qargs.raw[0] = byte();
    i.qargs.raw[1] = byte();
    // Only what a checked instruction can hold: the gate's number of qubits, each below 8, pairwise distinct,
    // empty slots after the qubits.
    const QArgs16& q = i.qargs;
    // An empty first slot followed by a qubit cannot come from a checked instruction.
    if (q.raw[0] == QArgs16::NONE && q.raw[1] != QArgs16::NONE) fail("malformed qubit bytes " + qubit_text(q));
    const unsigned want = i.gate.nqargs();
    if (q.len() != want)
        fail("instruction " + i.gate.str() + " on " + std::to_string(q.len()) + " qubits, but the gate takes " +
             std::to_string(want));
    for (uint8_t qubit : q)
        if (qubit >= Permut32::MAX_LEN)
            fail("instruction " + i.str() + " on qubit " + std::to_string(qubit) + ", but qubits are 0 to 7");
    if (q.len() == 2 && q.raw[0] == q.raw[1]) fail("instruction " + i.str() + " has two equal qubits");
    return i;
}

Permut32 Decoder::perm() {
    const Permut32 p{varint()};
    if (!p.is_valid()) fail("malformed permutation word " + std::to_string(p.raw));
    return p;
}

// A claimed count of four billion with 100 bytes left and min_bytes 3 reserves only 33; the loop
// still tries every element but fails at the end of data.
Decoder::Count Decoder::count(size_t min_bytes) {
    const uint32_t n = varint();
    return Count{n, size_t(std::min<uint64_t>(n, remaining() / min_bytes))};
}

std::vector<Instr32> Decoder::instrs() {
    return sequence(MIN_INSTR_BYTES, [&] { return instr(); });
}

Circ Decoder::circ() {
    std::vector<Instr32> is = instrs();
    const Permut32 p = perm();
    // The circuit invariant: the permutation covers every qubit an instruction touches.
    for (const Instr32& i : is)
        if (i.qargs.len() != 0 && i.largest_qubit() >= p.len())
            fail("instruction " + i.str() + " on qubit " + std::to_string(i.largest_qubit()) +
                 ", but the circuit's permutation " + p.str() + " is on " + std::to_string(p.len()) + " qubits");
    return Circ::from_parts(std::move(is), p);
}

ECCs Decoder::eccs() {
    ECCs out;
    out.eccs = sequence(MIN_CLASS_BYTES, [&] {
        return ECC{sequence(MIN_MEMBER_BYTES, [&] {
            // The instructions are read into a local first because they precede the permutation in
            // the encoding.
            std::vector<Instr32> is = instrs();
            return EccMember{std::move(is), perm()};
        })};
    });
    out.nqubits = varint();
    check_consistent(out);
    return out;
}

void Decoder::check_consistent(const ECCs& e) {
    // Every member is a circuit on the file's qubits: its permutation on exactly that many, its instructions
    // within them.
    if (e.nqubits < 1 || e.nqubits > Permut32::MAX_LEN)
        fail("the qubit count is " + std::to_string(e.nqubits) + ", but classes are on 1 to 8 qubits");
    for (size_t c = 0; c < e.eccs.size(); ++c) {
        const std::vector<EccMember>& members = e.eccs[c].members;
        if (members.empty()) fail("class " + std::to_string(c) + " has no members");
        for (size_t m = 0; m < members.size(); ++m) {
            const std::string where = "class " + std::to_string(c) + ", member " + std::to_string(m) + ": ";
            if (members[m].perm.len() != e.nqubits)
                fail(where + "permutation " + members[m].perm.str() + " is on " +
                     std::to_string(members[m].perm.len()) + " qubits, but the file's qubit count is " +
                     std::to_string(e.nqubits));
            for (const Instr32& i : members[m].instrs)
                if (i.qargs.len() != 0 && i.largest_qubit() >= e.nqubits)
                    fail(where + "instruction " + i.str() + " on qubit " + std::to_string(i.largest_qubit()) +
                         ", but the file's qubit count is " + std::to_string(e.nqubits));
        }
    }
}

IdentityProver Decoder::prover() {
    IdentityProver out;
    out.assume = sequence(MIN_CIRC_BYTES, [&] { return IdentityCirc::wrap(circ()); });
    // Proved identities are read one by one rather than through `sequence` because they go into a
    // hash table, not a vector.
    const Count proved = count(MIN_CIRC_BYTES);
    out.proved.reserve(proved.reserve);
    for (uint32_t k = 0; k < proved.n; ++k) {
        interrupt_.tick();
        IdentityCirc id = IdentityCirc::wrap(circ());
        // The hash is taken before the identity is moved into the table; `try_emplace` keeps the
        // first of any repeated identities.
        const uint64_t h = id.hash_value();
        out.proved.try_emplace(std::move(id), h);
    }
    const Count rules = count(MIN_RULE_BYTES);
    out.circ_map.reserve(rules.reserve);
    for (uint32_t k = 0; k < rules.n; ++k) {
        interrupt_.tick();
        Circ key = circ();
        std::vector<Circ> alternatives = sequence(MIN_CIRC_BYTES, [&] { return circ(); });
        const uint64_t h = key.hash_value();
        // `insert_or_assign` lets a repeated key replace the earlier alternatives, so the last
        // entry wins.
        out.circ_map.insert_or_assign(std::move(key), h, std::move(alternatives));
    }
    return out;
}

}  // namespace postcard

namespace {

/// Encodes with `encode` into a new file that replaces `filepath` once complete.
template <class F>
void write_file(const std::string& filepath, F&& encode) {
    // The encoder buffers; the file writes each full buffer straight through.
    OutputFile out(filepath, 0);
    // The encoder flushes full buffers into the file, and the final partial buffer must be flushed
    // before `commit` renames the file into place.
    postcard::Encoder enc(out);
    encode(enc);
    enc.flush();
    out.commit("Failed to write postcard data: ");
}

}  // namespace

void dump_postcard(const ECCs& eccs, const std::string& filepath) {
    write_file(filepath, [&](postcard::Encoder& enc) { enc.eccs(eccs); });
}

ECCs eccs_from_postcard(const std::string& filepath) {
    postcard::Decoder dec(filepath);
    return dec.eccs();
}

void dump_postcard(const IdentityProver& prover, const std::string& filepath) {
    write_file(filepath, [&](postcard::Encoder& enc) { enc.prover(prover); });
}

IdentityProver prover_from_postcard(const std::string& filepath) {
    postcard::Decoder dec(filepath);
    IdentityProver prover = dec.prover();
    // Rule indexing needs random generators, seeded from the operating system on every load.
    RngPool rngs = RngPool::from_os();
    prover.index_rules(rngs);
    return prover;
}

}  // namespace tandrel
