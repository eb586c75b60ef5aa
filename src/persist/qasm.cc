/*
 * Reads OpenQASM 2 text into a circuit over the registered gates and writes such a circuit back as
 * OpenQASM 2 text. `Reader::run` cuts the text into statements at ';', drops // comments, and
 * passes each statement to `statement`. That method dispatches to `declare` for registers, to
 * `operand` for qubit arguments and to `apply` for gate applications. `apply` evaluates the
 * parameters and resolves the gate through `lookup`, which first tries a qelib1 matrix matched by
 * `registered_gate` up to a global phase and then a registered display name. It also broadcasts
 * over whole registers, with qubits numbered across the qregs in declaration order. For writing,
 * `qasm_gate` names each distinct gate once: by the same name, by u1 or u3 angles taken from its
 * matrix, or by cu1 for a controlled phase.
 */
#include "persist/qasm.h"

#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "circuit/gate_table.h"
#include "circuit/param_expr.h"
#include "core/errors.h"
#include "persist/output_file.h"

namespace tandrel {

namespace {

using Amp = std::complex<double>;

/// A gate matrix row by row (first qubit argument most significant), 2x2 or 4x4.
struct SmallMatrix {
    // `n` is the matrix side, 2 or 4, and entry (r, c) sits at `e[r * n + c]`. A 2x2 matrix
    // therefore uses only `e[0..3]`, and the other entries stay zero.
    size_t n = 2;
    Amp e[16] = {};
    Amp& operator()(size_t r, size_t c) { return e[r * n + c]; }
    Amp operator()(size_t r, size_t c) const { return e[r * n + c]; }
};

/// The widest qubit count a program may declare.
constexpr uint32_t MAX_QASM_QUBITS = 254;

// e^{ia}, the unit complex number at angle `a`.
Amp cis(double a) { return {std::cos(a), std::sin(a)}; }

// The qelib1 U(theta, phi, lambda) matrix. For example, u3(pi, 0, pi) gives cos(pi/2) = 0 on the
// diagonal, -cis(pi) = 1 at (0, 1) and cis(0) = 1 at (1, 0), which is X.
SmallMatrix u3(double theta, double phi, double lambda) {
    SmallMatrix m;
    m(0, 0) = std::cos(theta / 2);
    m(0, 1) = -cis(lambda) * std::sin(theta / 2);
    m(1, 0) = cis(phi) * std::sin(theta / 2);
    m(1, 1) = cis(phi + lambda) * std::cos(theta / 2);
    return m;
}

// Block diagonal of identity and `u`. Rows 2 and 3 are the states whose first qubit argument is 1,
// so the first qubit is the control. All other entries stay zero from the default initialisation.
SmallMatrix controlled(const SmallMatrix& u) {
    SmallMatrix m;
    m.n = 4;
    m(0, 0) = m(1, 1) = 1;
    for (size_t r = 0; r < 2; ++r)
        for (size_t c = 0; c < 2; ++c) m(2 + r, 2 + c) = u(r, c);
    return m;
}

// Marked noreturn so that callers can go on after a failed check, as if the value were good.
[[noreturn]] void fail(size_t line, const std::string& what) {
    throw FormatError("Failed to read QASM: line " + std::to_string(line) + ": " + what);
}

/// The qelib1 matrix of `name` with `params`; nothing for a name qelib1 does not define with one or two qubits.
std::optional<SmallMatrix> qelib1_matrix(const std::string& name, const std::vector<double>& p, size_t line) {
    // `want` throws unless exactly `k` parameters were given, so the indexing into `p` after each
    // call stays in range.
    const double pi = M_PI;
    auto want = [&](size_t k) {
        if (p.size() != k)
            fail(line, "gate '" + name + "' takes " + std::to_string(k) + " parameters, not " +
                           std::to_string(p.size()));
    };
    // Parameterless one-qubit gates as u3 angles, built once. For example, h is u3(pi/2, 0, pi).
    static const std::map<std::string, std::tuple<double, double, double>, std::less<>> FIXED = {
        {"id", {0, 0, 0}},          {"x", {pi, 0, pi}},         {"y", {pi, pi / 2, pi / 2}},
        {"z", {0, 0, pi}},          {"h", {pi / 2, 0, pi}},     {"s", {0, 0, pi / 2}},
        {"sdg", {0, 0, -pi / 2}},   {"t", {0, 0, pi / 4}},      {"tdg", {0, 0, -pi / 4}},
    };
    if (auto it = FIXED.find(name); it != FIXED.end()) {
        want(0);
        auto [a, b, c] = it->second;
        return u3(a, b, c);
    }
    if (name == "u3" || name == "u" || name == "U") {
        want(3);
        return u3(p[0], p[1], p[2]);
    }
    if (name == "u2") {
        want(2);
        return u3(pi / 2, p[0], p[1]);
    }
    // u0 takes one parameter but always yields the identity, whatever its value.
    if (name == "u1" || name == "p" || name == "rz" || name == "u0") {
        want(1);
        return name == "u0" ? u3(0, 0, 0) : u3(0, 0, p[0]);
    }
    // u3(theta, -pi/2, pi/2) has cos(theta/2) on the diagonal and -i sin(theta/2) off it, which is
    // exactly rx(theta).
    if (name == "rx") {
        want(1);
        return u3(p[0], -pi / 2, pi / 2);
    }
    if (name == "ry") {
        want(1);
        return u3(p[0], 0, 0);
    }
    // sx has (1+i)/2 on the diagonal and (1-i)/2 off it. sxdg flips the sign of the imaginary
    // parts, which gives the conjugate transpose.
    if (name == "sx" || name == "sxdg") {
        want(0);
        const double sign = name == "sx" ? 1 : -1;
        SmallMatrix m;
        m(0, 0) = m(1, 1) = Amp(0.5, 0.5 * sign);
        m(0, 1) = m(1, 0) = Amp(0.5, -0.5 * sign);
        return m;
    }
    // Controlled forms of the fixed gates, with the control on the first qubit argument.
    static const std::map<std::string, std::tuple<double, double, double>, std::less<>> CONTROLLED = {
        {"cx", {pi, 0, pi}}, {"CX", {pi, 0, pi}}, {"cy", {pi, pi / 2, pi / 2}}, {"cz", {0, 0, pi}},
        {"ch", {pi / 2, 0, pi}},
    };
    if (auto it = CONTROLLED.find(name); it != CONTROLLED.end()) {
        want(0);
        auto [a, b, c] = it->second;
        return controlled(u3(a, b, c));
    }
    if (name == "cu1" || name == "cp") {
        want(1);
        return controlled(u3(0, 0, p[0]));
    }
    // crz is built from diag(e^{-ip/2}, e^{ip/2}) rather than from u1. A controlled u1 differs
    // from it by a phase on the control-1 block only, which is not a global phase, so the two
    // would match different registered gates.
    if (name == "crz") {
        want(1);
        SmallMatrix d;
        d(0, 0) = cis(-p[0] / 2);
        d(1, 1) = cis(p[0] / 2);
        return controlled(d);
    }
    if (name == "cu3") {
        want(3);
        return controlled(u3(p[0], p[1], p[2]));
    }
    // Swaps the states 01 and 10 and fixes 00 and 11.
    if (name == "swap") {
        want(0);
        SmallMatrix m;
        m.n = 4;
        m(0, 0) = m(1, 2) = m(2, 1) = m(3, 3) = 1;
        return m;
    }
    // No qelib1 definition here, so `lookup` falls back to registered display names.
    return std::nullopt;
}

/// The first registered gate whose matrix equals `m` up to a global phase.
std::optional<Gate16> registered_gate(const SmallMatrix& m) {
    // The reference entry is the one of largest magnitude, the first on ties, so that the phase
    // below is never a ratio with a near-zero denominator.
    size_t ref = 0;
    for (size_t i = 0; i < m.n * m.n; ++i)
        if (std::abs(m.e[i]) > std::abs(m.e[ref])) ref = i;
    // Gates are tried in index order, and the first match wins.
    const size_t count = Gate16::count();
    for (size_t h = 0; h < count; ++h) {
        const Gate16 g{uint16_t(h)};
        const bool same = g.matrix([&](const DenseMatrix& d) {
            // A matrix of a different size belongs to a gate on a different number of qubits.
            if (d.nrows != m.n) return false;
            auto at = [&](size_t i) {
                const Qcomplex x = d(i / m.n, i % m.n);
                return Amp(x.re.v, x.im.v);
            };
            // The phase is the ratio at the reference entry. Its modulus must be 1, or the two
            // matrices differ by a scale and not by a global phase.
            if (std::abs(at(ref)) < 1e-9) return false;
            const Amp phase = m.e[ref] / at(ref);
            if (std::abs(std::abs(phase) - 1) > 1e-9) return false;
            // Every entry must agree within 1e-9 once the phase is applied.
            for (size_t i = 0; i < m.n * m.n; ++i)
                if (std::abs(m.e[i] - phase * at(i)) > 1e-9) return false;
            return true;
        });
        if (same) return g;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

/// Splits at top-level commas.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        if (s[i] == ')') --depth;
        if (s[i] == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(trim(s.substr(start)));
    return out;
}

// `offset` is the global qubit number of the register's index 0.
struct Register {
    uint32_t offset;
    uint32_t size;
};

/// One argument: a qubit reg[i], or a whole register (`whole` set).
struct Operand {
    // For a whole register, `first` is its offset and `size` its length. For one qubit, `first` is
    // that qubit and `size` is 1.
    uint32_t first;
    uint32_t size;
    bool whole;
};

class Reader {
  public:
    QasmCircuit run(std::string_view text) {
        // Statements end at ';'; comments run from // to the end of the line.
        std::string stmt;
        // `line` counts newlines as they are scanned, and `stmt_line` is the line on which the
        // current statement began.
        size_t line = 1, stmt_line = 1;
        bool header = false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // A comment is skipped up to its newline. The newline is counted here because
            // `continue` steps past it.
            if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
                while (i < text.size() && text[i] != '\n') ++i;
                if (i < text.size()) ++line;
                continue;
            }
            if (c == '\n') ++line;
            // Braces are refused wherever they appear outside comments, so no gate body or
            // if-block is ever parsed.
            if (c == '{' || c == '}') fail(line, "gate definitions and blocks are not supported");
            // The first statement is checked as the header, because `header` becomes true only
            // after `statement` returns for it.
            if (c == ';') {
                statement(trim(stmt), stmt_line, header);
                header = true;
                stmt.clear();
                continue;
            }
            // The start line is taken at the first non-space character, so errors point at the
            // statement and not at the blank lines before it.
            if (trim(stmt).empty() && !std::isspace(static_cast<unsigned char>(c))) stmt_line = line;
            stmt.push_back(c);
        }
        if (!trim(stmt).empty()) fail(stmt_line, "statement without a closing ';'");
        // `header` is still false only when no ';' was ever seen.
        if (!header) fail(line, "empty program (expected 'OPENQASM 2.0;')");
        return std::move(out_);
    }

  private:
    void statement(std::string_view s, size_t line, bool after_header) {
        size_t k = 0;
        while (k < s.size() && is_ident(s[k])) ++k;
        const std::string word(s.substr(0, k));
        std::string_view rest = trim(s.substr(k));
        if (!after_header) {
            if (word != "OPENQASM") fail(line, "expected 'OPENQASM 2.0;' first");
            // Only the "2." prefix is checked, so "OPENQASM 2.0" passes while "OPENQASM 2" and
            // "OPENQASM 3.0" fail.
            if (rest.substr(0, 2) != "2.") fail(line, "OpenQASM version " + std::string(rest) + " (2.x is read)");
            return;
        }
        // An empty word, or one starting with a digit, means that the statement starts with
        // something other than a keyword or gate name.
        if (word.empty() || !is_ident_start(word[0])) fail(line, "cannot read '" + std::string(s) + "'");
        if (word == "OPENQASM") fail(line, "a second OPENQASM header");
        if (word == "include") {
            if (rest != "\"qelib1.inc\"") fail(line, "include of " + std::string(rest) + " (only \"qelib1.inc\")");
            return;
        }
        if (word == "qreg" || word == "creg") {
            declare(word == "qreg", rest, line);
            return;
        }
        if (word == "barrier") {
            // The operands are still resolved, so a bad register fails, but no gate is added.
            for (std::string_view a : split_commas(rest)) operand(a, line);
            return;
        }
        if (word == "measure" || word == "reset" || word == "if" || word == "gate" || word == "opaque")
            fail(line, "'" + word + "' is not supported (only unitary gate applications)");
        apply(word, rest, line);
    }

    void declare(bool quantum, std::string_view rest, size_t line) {
        size_t k = 0;
        while (k < rest.size() && is_ident(rest[k])) ++k;
        const std::string name(rest.substr(0, k));
        std::string_view br = trim(rest.substr(k));
        // Both qreg and creg must read name[size] with a numeric size.
        if (name.empty() || !is_ident_start(name[0]) || br.size() < 3 || br.front() != '[' || br.back() != ']')
            fail(line, "a register declaration must read name[size]");
        const uint64_t size = number(trim(br.substr(1, br.size() - 2)), line);
        // Classical and quantum names share one map, so a creg and a qreg cannot have the same
        // name.
        if (registers_.count(name)) fail(line, "register '" + name + "' declared twice");
        if (!quantum) {
            // A classical register is recorded with no qubits: its size is ignored, and `operand`
            // refuses any use of it.
            registers_[name] = std::nullopt;
            return;
        }
        // The total is capped at 254 qubits. The sum cannot overflow because `number` allows at
        // most 9 digits.
        if (size == 0 || out_.nqubits + size > MAX_QASM_QUBITS)
            fail(line, "register '" + name + "' of " + std::to_string(size) + " qubits (1 to " +
                           std::to_string(MAX_QASM_QUBITS) + " qubits in all are taken)");
        // Registers take consecutive qubit numbers. For example, after qreg a[2]; qreg b[3];, b[0]
        // is qubit 2.
        registers_[name] = Register{out_.nqubits, uint32_t(size)};
        out_.nqubits += uint32_t(size);
    }

    // Decimal digits only, at most 9 of them, so the value is below 10^9 and fits the uint32 casts
    // made by its callers. Leading zeros are accepted.
    static uint64_t number(std::string_view s, size_t line) {
        if (s.empty() || s.size() > 9) fail(line, "'" + std::string(s) + "' is not an index");
        uint64_t v = 0;
        for (char c : s) {
            if (!std::isdigit(static_cast<unsigned char>(c))) fail(line, "'" + std::string(s) + "' is not an index");
            v = v * 10 + uint64_t(c - '0');
        }
        return v;
    }

    Operand operand(std::string_view a, size_t line) {
        size_t k = 0;
        while (k < a.size() && is_ident(a[k])) ++k;
        const std::string name(a.substr(0, k));
        std::string_view br = trim(a.substr(k));
        auto it = registers_.find(name);
        // An operand with no leading name, such as "[0]", looks up the empty name and fails here.
        if (it == registers_.end()) fail(line, "unknown register '" + name + "'");
        if (!it->second) fail(line, "'" + name + "' is a classical register");
        const Register r = *it->second;
        // A bare register name is a whole-register operand.
        if (br.empty()) return {r.offset, r.size, true};
        if (br.size() < 3 || br.front() != '[' || br.back() != ']') fail(line, "cannot read qubit '" + std::string(a) + "'");
        const uint64_t i = number(trim(br.substr(1, br.size() - 2)), line);
        if (i >= r.size)
            fail(line, "qubit " + name + "[" + std::to_string(i) + "] beyond the register's " + std::to_string(r.size));
        return {r.offset + uint32_t(i), 1, false};
    }

    // The parameter list runs to the parenthesis that closes the first one, so nested expressions
    // stay intact.
    void apply(const std::string& name, std::string_view rest, size_t line) {
        std::vector<double> params;
        std::string key = name;
        if (!rest.empty() && rest.front() == '(') {
            int depth = 0;
            size_t close = std::string_view::npos;
            for (size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '(') ++depth;
                if (rest[i] == ')' && --depth == 0) {
                    close = i;
                    break;
                }
            }
            if (close == std::string_view::npos) fail(line, "unbalanced parentheses");
            for (std::string_view e : split_commas(rest.substr(1, close - 1))) {
                // Each parameter expression is evaluated with `evaluate_with_pi`, and any error it
                // reports fails the line.
                const NumericResult v = evaluate_with_pi(e);
                if (const NumericError* err = std::get_if<NumericError>(&v))
                    fail(line, "cannot evaluate the parameter '" + std::string(e) + "': " + err->str());
                params.push_back(std::get<double>(v));
            }
            rest = trim(rest.substr(close + 1));
        }
        if (rest.empty()) fail(line, "gate '" + name + "' without qubits");
        std::vector<Operand> ops;
        for (std::string_view a : split_commas(rest)) ops.push_back(operand(a, line));
        // `lookup` checks that the gate's qubit count equals the number of operands, so at most
        // two qubits fill `q` below.
        const Gate16 gate = lookup(name, params, ops.size(), line);
        // Whole registers broadcast: every whole-register operand must have the same size.
        uint32_t reps = 1;
        for (const Operand& o : ops)
            if (o.whole) {
                if (reps != 1 && o.size != reps) fail(line, "registers of different sizes in one gate");
                reps = o.size;
            }
        for (uint32_t r = 0; r < reps; ++r) {
            uint8_t q[2];
            // Qubit numbers stay below 254, so they fit the uint8_t.
            for (size_t s = 0; s < ops.size(); ++s) q[s] = uint8_t(ops[s].first + (ops[s].whole ? r : 0));
            // The check runs on every broadcast round, so "cx a, a" fails on its first round.
            if (ops.size() == 2 && q[0] == q[1]) fail(line, "gate '" + name + "' on one qubit twice");
            out_.gates.push_back(Instr32{gate, QArgs16::from_iter(std::span<const uint8_t>(q, ops.size()))});
        }
    }

    // The qelib1 matrix is tried first, and its size must equal 2 to the power of the operand
    // count. For example, cx on one qubit gives n = 4 against 1 << 1 and fails.
    Gate16 lookup(const std::string& name, const std::vector<double>& params, size_t nargs, size_t line) {
        std::optional<SmallMatrix> m = qelib1_matrix(name, params, line);
        std::optional<Gate16> g;
        if (m) {
            if (m->n != (size_t(1) << nargs))
                fail(line, "gate '" + name + "' takes " + std::to_string(m->n == 2 ? 1 : 2) + " qubits, not " +
                               std::to_string(nargs));
            g = registered_gate(*m);
            if (!g) fail(line, "gate '" + name + "' has no registered equivalent");
            return *g;
        }
        // A registered gate by its display name (for gates qelib1 does not define, such as cs).
        if (params.empty()) g = Gate16::from_name(name);
        if (!g) {
            if (nargs > 2) fail(line, "gate '" + name + "' on " + std::to_string(nargs) + " qubits (one- and two-qubit gates are taken)");
            fail(line, "unknown gate '" + name + "'");
        }
        if (g->nqargs() != nargs)
            fail(line, "gate '" + name + "' takes " + std::to_string(g->nqargs()) + " qubits, not " +
                           std::to_string(nargs));
        return *g;
    }

    // `out_` is filled statement by statement and moved out when `run` ends.
    QasmCircuit out_;
    // Maps each register name to its qubit range, or to nothing for a classical register.
    // `std::less<>` allows lookup without building a key string.
    std::map<std::string, std::optional<Register>, std::less<>> registers_;
};

// 17 significant digits, so the text reads back as the same double.
std::string angle(double a) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", a);
    return buf;
}

/// The qelib1 call (name and parameters) of a gate.
std::string qasm_gate(Gate16 g) {
    // Gates whose display name is already a qelib1 name are written as they are.
    static const char* const SAME[] = {"h", "x", "y", "z", "s", "sdg", "t", "tdg", "cx", "cy", "cz", "swap"};
    const std::string shown = g.str();
    for (const char* s : SAME)
        if (shown == s) return shown;
    if (shown == "i") return "id";
    const std::vector<std::string> params = g.params();
    SmallMatrix m;
    // The matrix is copied only when it is at most 4x4. A larger gate keeps its size in `m.n` and
    // reaches `unwritable` at the end.
    g.matrix([&](const DenseMatrix& d) {
        m.n = d.nrows;
        for (size_t r = 0; r < d.nrows && d.nrows <= 4; ++r)
            for (size_t c = 0; c < d.ncols; ++c) m(r, c) = Amp(d(r, c).re.v, d(r, c).im.v);
    });
    // Typed to return a string so that `return unwritable()` compiles, although the lambda always
    // throws.
    auto unwritable = [&]() -> std::string {
        throw FormatError("Failed to write QASM: gate " + shown + " has no OpenQASM 2 form");
    };
    const double eps = 1e-12;
    if (m.n == 2) {
        // For U(theta, phi, lambda), |m(0,0)| = cos(theta/2) and |m(1,0)| = sin(theta/2). For H,
        // both are 1/sqrt 2, so theta = pi/2.
        const double theta = 2 * std::atan2(std::abs(m(1, 0)), std::abs(m(0, 0)));
        // A diagonal gate becomes u1 of its relative phase arg(m(1,1)/m(0,0)), and the global
        // phase is dropped.
        if (std::abs(m(1, 0)) < eps && std::abs(m(0, 1)) < eps) {
            // The built-in phase gates keep their parameter text (pi/3); others are written by value.
            if (g.raw < builtin_gates().size() && g.name() == "rz" && params.size() == 1)
                return "u1(" + params[0] + ")";
            return "u1(" + angle(std::arg(m(1, 1) / m(0, 0))) + ")";
        }
        double alpha, phi, lambda;
        // `alpha` is the global phase, read off m(0,0). Then phi is taken from m(1,0) =
        // e^{i(alpha+phi)} sin and lambda from m(0,1) = -e^{i(alpha+lambda)} sin.
        if (std::abs(m(0, 0)) > eps) {
            alpha = std::arg(m(0, 0));
            phi = std::arg(m(1, 0)) - alpha;
            lambda = std::arg(-m(0, 1)) - alpha;
        } else {
            alpha = std::arg(m(1, 0));
            phi = 0;
            lambda = std::arg(-m(0, 1)) - alpha;
        }
        return "u3(" + angle(theta) + "," + angle(phi) + "," + angle(lambda) + ")";
    }
    // A two-qubit gate is writable only when it is diagonal with its first three entries equal, as
    // a controlled phase cu1(arg(m(3,3)/m(0,0))).
    if (m.n == 4) {
        for (size_t r = 0; r < 4; ++r)
            for (size_t c = 0; c < 4; ++c)
                if (r != c && std::abs(m(r, c)) > eps) unwritable();
        const Amp p = m(0, 0);
        if (std::abs(m(1, 1) - p) > 1e-9 || std::abs(m(2, 2) - p) > 1e-9) unwritable();
        return "cu1(" + angle(std::arg(m(3, 3) / p)) + ")";
    }
    return unwritable();
}

}  // namespace

// A fresh `Reader` per call, so no registers or gates carry over between programs.
QasmCircuit parse_qasm(std::string_view text) { return Reader().run(text); }

std::string qasm_text(const std::vector<Instr32>& gates, uint32_t nqubits) {
    std::string out = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
    out += "qreg q[" + std::to_string(nqubits) + "];\n";
    // Names are cached by raw gate value, so `qasm_gate`, which may throw, runs once per distinct
    // gate.
    std::map<uint16_t, std::string> names;
    for (const Instr32& g : gates) {
        auto it = names.find(g.gate.raw);
        if (it == names.end()) it = names.emplace(g.gate.raw, qasm_gate(g.gate)).first;
        out += it->second;
        for (size_t s = 0; s < g.qargs.len(); ++s) {
            if (g.qargs.raw[s] >= nqubits) throw FormatError("Failed to write QASM: qubit beyond the register");
            // Arguments are written as " q[0],q[1]", followed by ";" and a newline.
            out += (s == 0 ? " q[" : ",q[") + std::to_string(g.qargs.raw[s]) + "]";
        }
        out += ";\n";
    }
    return out;
}

void write_qasm(const std::string& path, const std::vector<Instr32>& gates, uint32_t nqubits) {
    // The text is built before the output file is opened, so a gate with no QASM form throws
    // before any file is touched.
    const std::string text = qasm_text(gates, nqubits);
    OutputFile f(path);
    f.write(text);
    f.commit("Failed to write QASM: ");
}

}  // namespace tandrel
