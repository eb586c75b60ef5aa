/*
 * Parses proofs written as text: a block opens with a header line "# class <hex>, member
 * <decimal>" and holds numbered entries of the form "<index>: Identity { ... } <- ASSUME" or "<-
 * <a>, <b>". `read_proof_file` loads a whole regular file into memory, rejects NUL bytes and
 * passes the text to `parse_proof_text`, which splits it at newlines and feeds each line to one
 * ProofParser. The parser tracks whether a block is open: a header opens one, a blank line closes
 * it, and entries append to the latest block. `finish` must come last; it rejects blocks left
 * without entries, and every error names the source and the line.
 */
#include "persist/proof_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/errors.h"

namespace tandrel {

namespace {

/// The most digits a count or index in the file may have (any larger number is beyond every file).
constexpr size_t MAX_DIGITS = 18;

/// Reads a proofs text line by line, keeping the block being filled.
class ProofParser {
public:
    explicit ProofParser(const std::string& where) : where_(where) {}

    // Every line is counted, blank ones included, so messages give the file's real line numbers.
    void line(std::string_view text) {
        ++number_;
        // Drops the carriage return of CRLF line ends.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.find_first_not_of(" \t") == std::string_view::npos) {
            // A blank line ends the block, so an entry after it needs a new header.
            open_ = false;
            return;
        }
        // Headers are recognised before the open test, so one block may follow another without a
        // blank line between them.
        if (text.starts_with("# class ")) return header(text);
        if (!open_) fail("expected a block header or a proof entry, got " + quoted(text));
        entry(text);
    }

    std::vector<ProofBlock> finish() {
        for (const ProofBlock& b : blocks_)
            if (b.proof.entries.empty())
                throw FormatError("Failed to read proofs " + where_ + ", line " + std::to_string(b.line) +
                                  ": the proof of class " + hex(b.cls) + ", member " + std::to_string(b.member) +
                                  " has no entries");
        return std::move(blocks_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw FormatError("Failed to read proofs " + where_ + ", line " + std::to_string(number_) + ": " + what);
    }

    static std::string quoted(std::string_view text) {
        std::string out = "'";
        out.append(text.substr(0, 80));
        if (text.size() > 80) out += "...";
        return out + "'";
    }

    static std::string hex(uint64_t v) {
        // The do-while makes zero print as "0" rather than nothing.
        static const char* digits = "0123456789abcdef";
        std::string out;
        do {
            out.insert(out.begin(), digits[v & 15]);
            v >>= 4;
        } while (v != 0);
        return out;
    }

    /// The number of `digits` (base 10 or 16), refusing empty and overlong ones.
    uint64_t number(std::string_view digits, unsigned base) const {
        if (digits.empty()) fail("expected a number");
        // 18 decimal digits stay below 10^18 and 16 hex digits fill exactly 64 bits, so the
        // accumulation below cannot overflow.
        if (digits.size() > (base == 16 ? 16 : MAX_DIGITS))
            fail("a number of " + std::to_string(digits.size()) + " digits is beyond any proof file");
        uint64_t v = 0;
        for (char c : digits) {
            unsigned d;
            // Only lowercase hex digits are accepted.
            if (c >= '0' && c <= '9') d = unsigned(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
            else fail("expected a number, got " + quoted(digits));
            v = v * base + d;
        }
        return v;
    }

    void header(std::string_view text) {
        // Skips the 8 characters of "# class "; the member number starts 9 characters after the
        // comma, past ", member ". For example "# class 1f, member 3" gives class 31, member 3.
        std::string_view rest = text.substr(8);
        const size_t comma = rest.find(", member ");
        if (comma == std::string_view::npos) fail("expected a block header, got " + quoted(text));
        ProofBlock b;
        b.cls = number(rest.substr(0, comma), 16);
        b.member = number(rest.substr(comma + 9), 10);
        b.line = number_;
        blocks_.push_back(std::move(b));
        open_ = true;
    }

    void entry(std::string_view text) {
        const size_t colon = text.find(": Identity { ");
        // ": Identity { " is 13 characters and " } <- " is 6; searching the arrow from the right
        // and requiring it after the colon's text keeps the body slice non-negative.
        const size_t arrow = text.rfind(" } <- ");
        if (colon == std::string_view::npos || arrow == std::string_view::npos || arrow < colon + 13)
            fail("expected a block header or a proof entry, got " + quoted(text));
        // A block exists here because open_ is only set after a header has pushed one.
        Proof& proof = blocks_.back().proof;
        const uint64_t index = number(text.substr(0, colon), 10);
        // Entries must be numbered 0, 1, 2 and so on in file order.
        if (index != proof.entries.size()) fail("entry " + std::to_string(index) + " out of order");
        IdentityCirc id = identity(text.substr(colon + 13, arrow - colon - 13));
        const std::string_view deps = text.substr(arrow + 6);
        std::optional<std::pair<size_t, size_t>> from;
        if (deps != "ASSUME") {
            const size_t sep = deps.find(", ");
            if (sep == std::string_view::npos) fail("expected ASSUME or two entries, got " + quoted(deps));
            // Any text other than ASSUME must be two indices separated by ", ".
            from.emplace(size_t(number(deps.substr(0, sep), 10)), size_t(number(deps.substr(sep + 2), 10)));
        }
        proof.entries.emplace_back(std::move(id), from);
    }

    /// The identity of its display text without "Identity { " and " }": instructions, then the permutation.
    IdentityCirc identity(std::string_view body) {
        std::vector<Instr32> instrs;
        std::optional<Permut32> perm;
        size_t pos = 0;
        auto bad = [&]() { fail("cannot read the identity " + quoted(body)); };
        // A parenthesised group at `pos`: its inside, with `pos` moved past it.
        auto group = [&]() -> std::string_view {
            if (pos >= body.size() || body[pos] != '(') bad();
            // The first parenthesis after the opening one must close it, so nested groups are
            // refused.
            const size_t close = body.find_first_of("()", pos + 1);
            if (close == std::string_view::npos || body[close] != ')') bad();
            std::string_view inside = body.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            return inside;
        };
        while (pos < body.size()) {
            // The permutation group must be the last item; anything after it fails.
            if (perm) bad();
            if (body[pos] == '(') {
                perm = permutation(group());
            } else {
                const size_t open = body.find_first_of("() ", pos);
                // A gate name ends at its argument group; a space or the end of the body first
                // means the item is malformed.
                if (open == std::string_view::npos || body[open] != '(') bad();
                std::string name(body.substr(pos, open - pos));
                pos = open;
                std::string_view args = group();
                // A second group right after the first means the first held parameters: name(p)(0,
                // 1) looks up the gate "name(p)" with qubits 0 and 1.
                if (pos < body.size() && body[pos] == '(') {
                    name += '(';
                    name.append(args);
                    name += ')';
                    args = group();
                }
                instrs.push_back(instruction(name, args));
            }
            if (pos < body.size()) {
                // Items are separated by exactly one space.
                if (body[pos] != ' ') bad();
                ++pos;
            }
        }
        if (!perm) bad();
        // Every qubit must lie within the permutation, the circuit invariant that `Circ::make`
        // receives.
        for (const Instr32& i : instrs)
            for (uint8_t q : i.qargs)
                if (q >= perm->len()) fail("cannot read the identity " + quoted(body) + ": qubit " + std::to_string(q) +
                                           " is beyond the permutation");
        return IdentityCirc::wrap(Circ::make(std::move(instrs), *perm));
    }

    Permut32 permutation(std::string_view inside) {
        std::vector<uint8_t> values;
        size_t pos = 0;
        while (pos < inside.size()) {
            const size_t end = std::min(inside.find(' ', pos), inside.size());
            const uint64_t v = number(inside.substr(pos, end - pos), 10);
            if (values.size() >= Permut32::MAX_LEN) fail("a permutation of more than 8 qubits");
            // Values are clamped to 255 before narrowing, so 256 cannot wrap to 0 and pass the
            // test below.
            values.push_back(uint8_t(std::min<uint64_t>(v, 255)));
            // Steps over the separating space, but not past the end.
            pos = end + (end < inside.size());
        }
        std::vector<bool> seen(values.size());
        for (uint8_t v : values) {
            // Each value must be below the count and appear once, so the values form a permutation
            // of 0 to n-1: (1 0 2) passes, (0 0) fails.
            if (v >= values.size() || seen[v]) {
                std::string what = "the permutation (";
                what.append(inside);
                fail(what + ") is not one");
            }
            seen[v] = true;
        }
        return Permut32::from_iter(values);
    }

    Instr32 instruction(const std::string& name, std::string_view args) {
        const std::optional<Gate16> gate = Gate16::from_name(name);
        if (!gate) fail("unknown gate " + quoted(name));
        std::vector<uint8_t> qubits;
        size_t pos = 0;
        // The loop runs while pos is at or before the end, so empty arguments or a trailing ", "
        // produce an empty piece that `number` refuses; after the last piece pos lands past the
        // end.
        while (pos <= args.size()) {
            const size_t end = std::min(args.find(", ", pos), args.size());
            const uint64_t q = number(args.substr(pos, end - pos), 10);
            if (q >= Permut32::MAX_LEN) fail("qubit " + std::to_string(q) + " is beyond 8 qubits");
            qubits.push_back(uint8_t(q));
            pos = end + 2;
        }
        // The qubit count must match the gate's and fit the two slots of an instruction.
        if (qubits.size() != gate->nqargs() || qubits.size() > 2)
            fail("gate " + quoted(name) + " takes " + std::to_string(gate->nqargs()) + " qubits");
        if (qubits.size() == 2 && qubits[0] == qubits[1]) fail("repeated qubit in " + quoted(name));
        return Instr32::make(*gate, qubits);
    }

    std::string where_;
    size_t number_ = 0;
    bool open_ = false;
    std::vector<ProofBlock> blocks_;
};

}  // namespace

std::vector<ProofBlock> parse_proof_text(std::string_view text, const std::string& where) {
    ProofParser parser(where);
    size_t pos = 0;
    while (pos < text.size()) {
        // A final line without a newline is still parsed; a trailing newline adds no empty line.
        const size_t end = std::min(text.find('\n', pos), text.size());
        parser.line(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return parser.finish();
}

std::vector<ProofBlock> read_proof_file(const std::string& path) {
    auto failed = [&](const std::string& why) { return FileError("Failed to read proofs " + path + ": " + why); };
    // Non-blocking, so that opening a FIFO without a writer returns at once (and is then refused).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw failed(os_error_text(errno));
    // Closes the descriptor on every exit, throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failed(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) throw failed(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) throw failed("not a regular file");
    // The size is checked before the whole file is allocated below.
    if (uint64_t(st.st_size) > MAX_PROOF_FILE_BYTES) throw failed("larger than 4 GiB");
    std::string text(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failed(os_error_text(errno));
        // A file that shrank after opening is read up to where it now ends, and the text is
        // trimmed to the bytes actually read.
        if (n == 0) break;  // the file shrank since it was opened
        got += size_t(n);
    }
    text.resize(got);
    // A NUL byte marks the file as binary rather than proof text.
    if (text.find('\0') != std::string::npos) throw FormatError("Failed to read proofs " + path + ": not a text file");
    return parse_proof_text(text, path);
}

}  // namespace tandrel
