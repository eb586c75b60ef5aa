#include "identity/subcircuit.h"

#include <algorithm>
#include <bit>
#include <array>

#include "core/panic.h"
#include "core/parallel.h"

namespace tandrel {

WireNeighbours WireNeighbours::of(const IdentityCirc& id) {
    WireNeighbours w;
    const size_t n = id.len();
    w.next.resize(n);
    w.prev.resize(n);
    w.adjacent.resize(n);
    for (size_t g = 0; g < n; ++g) {
        const std::vector<size_t> fwd = id.qargs_forward(g);
        const std::vector<size_t> bwd = id.qargs_backward(g);
        for (size_t k = 0; k < fwd.size() && k < 2; ++k) w.next[g][k] = uint32_t(fwd[k]);
        for (size_t k = 0; k < bwd.size() && k < 2; ++k) w.prev[g][k] = uint32_t(bwd[k]);
        if (n <= IdentitySubcircuit::MAX_LEN)
            for (const std::vector<size_t>* list : {&fwd, &bwd})
                for (size_t x : *list) w.adjacent[g] |= uint64_t(1) << x;
    }
    return w;
}

IdentitySubcircuit IdentitySubcircuit::select(const IdentityCirc& id, const WireNeighbours& wires,
                                              std::span<const uint8_t> indices) {
    const size_t n = id.len();
    check(n <= MAX_LEN, "circuit.len() <= 64");
    IdentitySubcircuit s{0, &id, &wires};
    for (uint8_t i : indices) {
        check_index(i, n);
        s.gates |= uint64_t(1) << i;
    }
    return s;
}

IdentitySubcircuit IdentitySubcircuit::select(const IdentityCirc& id, const WireNeighbours& wires, uint64_t mask) {
    const size_t n = id.len();
    check(n <= MAX_LEN, "circuit.len() <= 64");
    if (n < MAX_LEN && (mask >> n) != 0) check_index(size_t(63 - std::countl_zero(mask)), n);
    return IdentitySubcircuit{mask, &id, &wires};
}

namespace {

/// The ports of a selection: `neighbours` is the wire table (next or previous) whose unselected entries mark
/// where a wire crosses the selection's border. Calls `f(port)` for each, in order, until it returns false.
template <class F>
void for_each_port(const IdentitySubcircuit& s, const std::vector<std::array<uint32_t, 2>>& neighbours, F&& f) {
    const std::vector<Instr32>& instrs = s.circuit->circ.instrs;
    for (uint64_t rest = s.gates; rest != 0; rest &= rest - 1) {
        const auto g = size_t(std::countr_zero(rest));
        const QArgs16 qargs = instrs[g].qargs;
        for (size_t k = 0; k < qargs.len(); ++k) {
            const uint32_t other = neighbours[g][k];
            if (other == g || !s.selected(other))
                if (!f(Port{g, k, qargs.raw[k]})) return;
        }
    }
}

std::vector<Port> collect_ports(const IdentitySubcircuit& s, const std::vector<std::array<uint32_t, 2>>& table) {
    std::vector<Port> out;
    for_each_port(s, table, [&](const Port& p) {
        out.push_back(p);
        return true;
    });
    return out;
}

/// Whether no two ports of the table share a qubit.
bool distinct_qubits(const IdentitySubcircuit& s, const std::vector<std::array<uint32_t, 2>>& table) {
    std::array<uint64_t, 4> seen{};
    bool distinct = true;
    for_each_port(s, table, [&](const Port& p) {
        uint64_t& word = seen[p.qubit >> 6];
        const uint64_t bit = uint64_t(1) << (p.qubit & 63);
        if (word & bit) return distinct = false;
        word |= bit;
        return true;
    });
    return distinct;
}

}  // namespace

std::vector<Port> IdentitySubcircuit::inputs() const { return collect_ports(*this, wires->prev); }

std::vector<Port> IdentitySubcircuit::outputs() const { return collect_ports(*this, wires->next); }

bool IdentitySubcircuit::is_convex() const { return distinct_qubits(*this, wires->prev) && distinct_qubits(*this, wires->next); }

bool IdentitySubcircuit::is_connected() const {
    if (gates == 0) return true;
    // A breadth-first walk from the lowest selected instruction, one layer of neighbours at a time.
    uint64_t reached = gates & (~gates + 1);
    uint64_t frontier = reached;
    while (frontier != 0) {
        uint64_t next = 0;
        for (uint64_t rest = frontier; rest != 0; rest &= rest - 1) next |= wires->adjacent[std::countr_zero(rest)];
        frontier = next & gates & ~reached;
        reached |= frontier;
    }
    return reached == gates;
}

namespace {

/// The remainder R of a split being gathered: its instructions and selection flags, in fixed buffers. The
/// trailing permutation is the identity's, which rotations keep.
struct Remainder {
    std::array<Instr32, IdentitySubcircuit::MAX_LEN> instrs;
    std::array<bool, IdentitySubcircuit::MAX_LEN> sel;
    size_t len = 0;

    std::optional<size_t> first_selected() const {
        for (size_t t = 0; t < len; ++t)
            if (sel[t]) return t;
        return std::nullopt;
    }
    std::optional<size_t> last_selected() const {
        for (size_t t = len; t-- > 0;)
            if (sel[t]) return t;
        return std::nullopt;
    }
    void swap(size_t a, size_t b) {
        std::swap(instrs[a], instrs[b]);
        std::swap(sel[a], sel[b]);
    }
    /// `Circ::rotate(k)`, k > 0: the first k move to the end, relabelled by the permutation's inverse.
    void rotate_forward(size_t k, Permut32 inv) {
        std::rotate(instrs.begin(), instrs.begin() + ptrdiff_t(k), instrs.begin() + ptrdiff_t(len));
        std::rotate(sel.begin(), sel.begin() + ptrdiff_t(k), sel.begin() + ptrdiff_t(len));
        for (size_t t = len - k; t < len; ++t) instrs[t] = instrs[t].apply_permutation(inv);
    }
    /// `Circ::rotate(-k)`: the last k move to the front, relabelled by the permutation.
    void rotate_backward(size_t k, Permut32 perm) {
        std::rotate(instrs.begin(), instrs.begin() + ptrdiff_t(len - k), instrs.begin() + ptrdiff_t(len));
        std::rotate(sel.begin(), sel.begin() + ptrdiff_t(len - k), sel.begin() + ptrdiff_t(len));
        for (size_t t = 0; t < k; ++t) instrs[t] = instrs[t].apply_permutation(perm);
    }
};

/// The block D that becomes c1: filled at the back by the front phase, then at the front by the back phase.
struct Block {
    std::array<Instr32, 2 * IdentitySubcircuit::MAX_LEN> instrs;
    size_t lo = IdentitySubcircuit::MAX_LEN, hi = IdentitySubcircuit::MAX_LEN;
    /// The qubits D touches.
    uint8_t mask = 0;

    void push_back(Instr32 i) {
        instrs[hi++] = i;
        mask |= i.arg_mask();
    }
    void push_front(Instr32 i) {
        instrs[--lo] = i;
        mask |= i.arg_mask();
    }
    bool disjoint(Instr32 i) const { return (i.arg_mask() & mask) == 0; }
};

}  // namespace

std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
    const Circ& c = circuit->circ;
    const size_t n = c.len();
    if (gates == 0 || n == 0) return std::nullopt;
    const Permut32 perm = c.perm;
    const Permut32 inv = perm.inv();

    // Invariant from here on: D followed by R (with the permutation) is an identity.
    Remainder r;
    r.len = n;
    for (size_t t = 0; t < n; ++t) {
        r.instrs[t] = c.instrs[t];
        r.sel[t] = selected(t);
    }
    r.rotate_forward(size_t(std::countr_zero(gates)), inv);
    Block d;

    // Front phase: gather selected instructions at the front of R and move them to the back of D. Unselected
    // instructions in front of the first selected one may be rotated to the end when they commute with D: they
    // meet D as they stand.
    while (const std::optional<size_t> first = r.first_selected()) {
        const size_t i = *first;
        if (i == 0) {
            d.push_back(r.instrs[0]);
            std::copy(r.instrs.begin() + 1, r.instrs.begin() + ptrdiff_t(r.len), r.instrs.begin());
            std::copy(r.sel.begin() + 1, r.sel.begin() + ptrdiff_t(r.len), r.sel.begin());
            --r.len;
        } else if (r.instrs[i - 1].disjoint(r.instrs[i])) {
            r.swap(i - 1, i);
        } else if (std::all_of(r.instrs.begin(), r.instrs.begin() + ptrdiff_t(i), [&](Instr32 x) { return d.disjoint(x); })) {
            r.rotate_forward(i, inv);
        } else {
            break;
        }
    }

    // Back phase: gather the rest at the end of R and move them, relabelled through the permutation, to the
    // front of D. Rotating R backwards brings the instructions after the last selected one next to D relabelled
    // through the permutation as well, so that is the form in which they must commute with D.
    while (const std::optional<size_t> last = r.last_selected()) {
        const size_t j = *last;
        if (j + 1 == r.len) {
            d.push_front(r.instrs[j].apply_permutation(perm));
            --r.len;
        } else if (r.instrs[j].disjoint(r.instrs[j + 1])) {
            r.swap(j, j + 1);
        } else if (std::all_of(r.instrs.begin() + ptrdiff_t(j + 1), r.instrs.begin() + ptrdiff_t(r.len),
                               [&](Instr32 x) { return d.disjoint(x.apply_permutation(perm)); })) {
            r.rotate_backward(r.len - 1 - j, perm);
        } else {
            return std::nullopt;
        }
    }

    Circ c1 = Circ::make(std::vector<Instr32>(d.instrs.begin() + ptrdiff_t(d.lo), d.instrs.begin() + ptrdiff_t(d.hi)),
                         Permut32::identity(perm.len()));
    Circ c2 = Circ::make(std::vector<Instr32>(r.instrs.begin(), r.instrs.begin() + ptrdiff_t(r.len)), perm);
    return std::pair<Circ, Circ>{std::move(c1), std::move(c2)};
}

namespace {

/// The bits of a selection read backwards (bit i to bit 19 - i), from a table of 10-bit halves.
uint32_t reversed_bits(uint32_t mask) {
    constexpr size_t HALF = COMBINATIONS_LEN / 2;
    static const std::array<uint16_t, size_t(1) << HALF> TABLE = [] {
        std::array<uint16_t, size_t(1) << HALF> t{};
        for (uint32_t m = 0; m < t.size(); ++m)
            for (size_t b = 0; b < HALF; ++b)
                if ((m >> b) & 1) t[m] |= uint16_t(1u << (HALF - 1 - b));
        return t;
    }();
    const uint32_t low = mask & ((uint32_t(1) << HALF) - 1), high = mask >> HALF;
    return uint32_t(TABLE[low]) << HALF | TABLE[high];
}

constexpr uint32_t ALL_BITS = (uint32_t(1) << COMBINATIONS_LEN) - 1;

/// A key whose ascending order is that of `COMBINATIONS`: fewer members first, then lexicographic over the
/// ascending members (the selection holding the lowest instruction where two differ comes first), which is the
/// descending order of the members' bits read backwards.
uint32_t combination_key(uint32_t mask, uint32_t members) {
    return members << COMBINATIONS_LEN | (~reversed_bits(mask) & ALL_BITS);
}

/// The selection of a key.
uint32_t key_selection(uint32_t key) { return reversed_bits(~key & ALL_BITS); }

/// The walk of `connected_selections` from one lowest instruction: each connected selection that holds it and
/// otherwise only higher instructions is met exactly once (a selection grows only by neighbours of its newest
/// member that no earlier member touches, or by neighbours set aside earlier).
struct ConnectedWalk {
    /// Per instruction, its wire neighbours both ways (without itself).
    std::array<uint32_t, COMBINATIONS_LEN> near{};
    /// The instructions above the current lowest one.
    uint32_t allowed = 0;
    size_t max_size = 0;
    /// The selections met (as `combination_key`s), by number of members.
    std::array<std::vector<uint32_t>, COMBINATIONS_LEN>* by_size = nullptr;

    void grow(uint32_t selection, uint32_t extension, uint32_t touched, size_t size) {
        (*by_size)[size].push_back(combination_key(selection, uint32_t(size)));
        if (size == max_size) return;
        while (extension != 0) {
            const uint32_t w = uint32_t(std::countr_zero(extension));
            extension &= extension - 1;
            grow(selection | (uint32_t(1) << w), extension | (near[w] & allowed & ~touched), touched | near[w],
                 size + 1);
        }
    }
};

/// Whether every member of the selection is reached from its lowest one through the wire table.
bool reaches_all(const WireNeighbours& wires, uint32_t gates) {
    uint32_t reached = gates & (~gates + 1);
    uint32_t frontier = reached;
    while (frontier != 0) {
        uint32_t next = 0;
        for (uint32_t rest = frontier; rest != 0; rest &= rest - 1) next |= uint32_t(wires.adjacent[std::countr_zero(rest)]);
        frontier = next & gates & ~reached;
        reached |= frontier;
    }
    return reached == gates;
}

}  // namespace

void connected_selections(const WireNeighbours& wires, size_t n, size_t max_size, std::vector<uint32_t>& out) {
    check_index(n, COMBINATIONS_LEN);
    out.clear();
    max_size = std::min(max_size, std::min(n / 2 + 1, n));
    if (n == 0) {
        out.push_back(0);
        return;
    }
    out.push_back(0);  // the empty selection, which the table holds first
    if (max_size == 0) return;
    // Selections of one size come in the table's order when grouped by lowest member (the walk's order), each group
    // sorted: the table is lexicographic over the ascending members.
    thread_local std::array<std::vector<uint32_t>, COMBINATIONS_LEN> by_size;
    for (auto& group : by_size) group.clear();
    ConnectedWalk walk;
    walk.max_size = max_size;
    walk.by_size = &by_size;
    const uint32_t all = (uint32_t(1) << n) - 1;
    // The walk follows wires both ways; when some wire link is one way only, a selection is kept only when it is
    // connected as `is_connected` sees it (from its lowest member).
    bool one_way = false;
    for (size_t g = 0; g < n; ++g) {
        const uint32_t adj = uint32_t(wires.adjacent[g]) & all & ~(uint32_t(1) << g);
        walk.near[g] |= adj;
        for (uint32_t rest = adj; rest != 0; rest &= rest - 1) walk.near[std::countr_zero(rest)] |= uint32_t(1) << g;
    }
    for (size_t g = 0; g < n; ++g)
        one_way = one_way || walk.near[g] != (uint32_t(wires.adjacent[g]) & all & ~(uint32_t(1) << g));
    std::array<size_t, COMBINATIONS_LEN> start{};
    for (size_t v = 0; v < n; ++v) {
        const uint32_t bit = uint32_t(1) << v;
        walk.allowed = all & ~((bit << 1) - 1);
        walk.grow(bit, walk.near[v] & walk.allowed, bit | walk.near[v], 1);
        for (size_t k = 1; k <= max_size; ++k) {
            std::sort(by_size[k].begin() + ptrdiff_t(start[k]), by_size[k].end());
            start[k] = by_size[k].size();
        }
    }
    for (size_t k = 1; k <= max_size; ++k)
        for (uint32_t key : by_size[k]) out.push_back(key_selection(key));
    if (one_way)
        out.erase(std::remove_if(out.begin() + 1, out.end(), [&](uint32_t s) { return !reaches_all(wires, s); }),
                  out.end());
}

std::optional<std::pair<Circ, Circ>> split_selection(const IdentityCirc& id, const WireNeighbours& wires,
                                                     uint64_t mask) {
    const IdentitySubcircuit s = IdentitySubcircuit::select(id, wires, mask);
    if (!s.is_connected() || !s.is_convex()) return std::nullopt;
    return s.split();
}

std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc& id) {
    const WireNeighbours wires = WireNeighbours::of(id);
    std::vector<uint32_t> subsets;
    connected_selections(wires, id.len(), SIZE_MAX, subsets);
    auto per_subset = parallel_map(subsets.size(), [&](size_t k) { return split_selection(id, wires, subsets[k]); });
    std::vector<std::pair<Circ, Circ>> out;
    for (auto& s : per_subset)
        if (s) out.push_back(std::move(*s));
    return out;
}

}  // namespace tandrel
