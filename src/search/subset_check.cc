// Subset verification of raw tables: the position-mask reductions, the export of one bucket's equivalence, the
// checked rewriting of a circuit into class representatives, and the pooled check of one table against another.
//
// The permutation of a pair (instructions, permutation) always stands after the instructions. The rewriting
// keeps the invariant that the input equals `perm` · `permut` · `vec` as an operator (instructions first): the
// running relabelling `permut` starts at the identity and the input's own permutation is put in front of each
// final candidate. Starting `permut` at `perm` instead would read `perm` as standing before the instructions;
// the two readings agree only when both sides of a reduction carry the same permutation, and otherwise the two
// sides of one equivalence rewrite to different results.
#include "search/subset_check.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/fmt.h"
#include "core/interrupt.h"
#include "core/panic.h"
#include "core/parallel.h"
#include "search/raw_eccs.h"

namespace tandrel {

namespace {

/// Refuses a circuit too long for the position masks before any mask is formed.
void check_maskable(size_t len, const char* operation) {
    if (len > MAX_MASKED_INSTRS) [[unlikely]]
        panic(std::string(operation) + ": a circuit of " + std::to_string(len) +
              " instructions is longer than the 64 positions of a mask");
}

/// The mask of all positions of a circuit of `len` instructions (at most 64).
uint64_t all_positions(size_t len) { return len == 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1; }

void relabel(std::span<Instr32> instrs, Permut32 p) {
    for (Instr32& i : instrs) i = i.apply_permutation(p);
}

/// The key and first placement of a circuit, copied out of the thread's scratch (which recursion reuses).
struct Placed {
    uint64_t key;
    Permut32 front;
    Permut32 back;
};

Placed place(const Evaluator& evaluator, std::span<const Instr32> instrs) {
    EvalScratch& s = Evaluator::thread_scratch();
    evaluator.evaluate_into(instrs, s);
    return {s.best.hash_value(), s.pairs.front().first, s.pairs.front().second};
}

std::strong_ordering compare(const std::vector<Instr32>& a, Permut32 pa, const std::vector<Instr32>& b, Permut32 pb) {
    if (auto c = a <=> b; c != 0) return c;
    return pa <=> pb;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Reductions

void SurfaceGateMap::insert(Instr32 gate, uint8_t position) {
    for (size_t i = 0; i < len; ++i)
        if (entries[i].first == gate) {
            entries[i].second = position;
            return;
        }
    check_index(len, entries.size());
    entries[len++] = {gate, position};
}

std::optional<uint8_t> SurfaceGateMap::find(Instr32 gate) const {
    for (size_t i = 0; i < len; ++i)
        if (entries[i].first == gate) return entries[i].second;
    return std::nullopt;
}

SurfaceGateMap circuit_get_surface_gates_hashmap(std::span<const Instr32> circ, uint64_t filtering_mask) {
    check_maskable(circ.size(), "circuit_get_surface_gates_hashmap");
    SurfaceGateMap out;
    uint8_t qubits = 0;
    for (size_t k = 0; k < circ.size(); ++k) {
        if (!((filtering_mask >> k) & 1)) continue;
        const uint8_t m = circ[k].arg_mask();
        if ((qubits & m) == 0) out.insert(circ[k], uint8_t(k));
        qubits |= m;
    }
    return out;
}

std::pair<uint64_t, uint64_t> reduce_equivalence_front(std::span<const Instr32> circ1, std::span<const Instr32> circ2) {
    check_maskable(circ1.size(), "reduce_equivalence_front");
    check_maskable(circ2.size(), "reduce_equivalence_front");
    uint64_t mask1 = all_positions(circ1.size()), mask2 = all_positions(circ2.size());
    for (bool found = true; found;) {
        found = false;
        const SurfaceGateMap front_gates1 = circuit_get_surface_gates_hashmap(circ1, mask1);
        const SurfaceGateMap front_gates2 = circuit_get_surface_gates_hashmap(circ2, mask2);
        for (const auto& [gate, i] : front_gates1)
            if (const std::optional<uint8_t> j = front_gates2.find(gate)) {
                mask1 &= ~(uint64_t(1) << i);
                mask2 &= ~(uint64_t(1) << *j);
                found = true;
            }
    }
    return {mask1, mask2};
}

size_t retain_by_masks(std::vector<Instr32>& circ1, uint64_t mask1f, uint64_t mask1b) {
    check_maskable(circ1.size(), "retain_by_masks");
    const size_t n = circ1.size();
    size_t kept = 0;
    for (size_t k = 0; k < n; ++k)
        if (((mask1f >> k) & 1) && ((mask1b >> (n - 1 - k)) & 1)) circ1[kept++] = circ1[k];
    circ1.resize(kept);
    return n - kept;
}

bool reduce_equivalence(std::vector<Instr32>& circ1, Permut32 perm1, std::vector<Instr32>& circ2, Permut32 perm2) {
    check_maskable(circ1.size(), "reduce_equivalence");
    check_maskable(circ2.size(), "reduce_equivalence");
    const auto [mask1f, mask2f] = reduce_equivalence_front(circ1, circ2);
    // Both sides read from the output end, in the frame after their trailing permutations.
    std::array<Instr32, MAX_MASKED_INSTRS> rev1, rev2;
    std::reverse_copy(circ1.begin(), circ1.end(), rev1.begin());
    std::reverse_copy(circ2.begin(), circ2.end(), rev2.begin());
    const std::span<Instr32> r1(rev1.data(), circ1.size()), r2(rev2.data(), circ2.size());
    relabel(r1, perm1);
    relabel(r2, perm2);
    const auto [mask1b, mask2b] = reduce_equivalence_front(r1, r2);
    const size_t changed1 = retain_by_masks(circ1, mask1f, mask1b);
    const size_t changed2 = retain_by_masks(circ2, mask2f, mask2b);
    if (changed1 != changed2)
        panic("mask1f: " + std::to_string(mask1f) + ", mask1b: " + std::to_string(mask1b) +
              ", mask2f: " + std::to_string(mask2f) + ", mask2b: " + std::to_string(mask2b));
    return changed1 != 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Equivalences of the table

Equivalence CircuitECC::export_equivalence(const InstrArena& arena, Permut32 front_perm, std::span<const Instr32> circ,
                                           Permut32 back_perm) const {
    check_maskable(circ.size(), "export_equivalence");
    std::vector<Instr32> circ1(circ.begin(), circ.end());
    relabel(circ1, front_perm.inv());
    const Permut32 perm1 = back_perm * front_perm;
    for (const CircTriple& t : circuits) {
        auto [circ2, perm2] = t.simplify(arena);
        std::vector<Instr32> c1 = circ1;
        if (reduce_equivalence(c1, perm1, circ2, perm2)) return {std::move(c1), perm1, std::move(circ2), perm2};
    }
    std::string message = "No equivalence found during export_equivalence: ";
    for (size_t i = 0; i < circuits.size(); ++i) {
        if (i) message += ", ";
        message += circuits[i].str(arena);
    }
    message += " = ";
    fjoin(message, circ1.begin(), circ1.end(), ", ");
    message += ' ';
    message += perm1.str();
    panic(std::move(message));
}

std::pair<std::vector<Instr32>, Permut32> RawECCs::checked_equivalent(std::span<const Instr32> instrs, Permut32 perm,
                                                                      const Evaluator& evaluator,
                                                                      PermReading reading) const {
    const Permut32 perm_inv = perm.inv();
    // Invariant: the instructions taken so far equal `permut` · `vec` as an operator.
    std::vector<Instr32> vec;
    Permut32 permut = Permut32::identity(perm.len());
    for (Instr32 instr : instrs) {
        // Reading the permutation as standing before the instructions is the same as moving it behind them.
        if (reading == PermReading::before) instr = instr.apply_permutation(perm_inv);
        vec.push_back(instr.apply_permutation(permut.inv()));
        const auto [key, f, b] = place(evaluator, vec);
        const CircuitECC* a = inner.find(key);
        if (!a) continue;

        Equivalence eq = a->export_equivalence(*arena, f, vec, b);
        if (!eq.instrs1.empty() || !eq.instrs2.empty()) {
            const auto [instrs10, perm10] = checked_equivalent(eq.instrs1, eq.perm1, evaluator, reading);
            const auto [instrs20, perm20] = checked_equivalent(eq.instrs2, eq.perm2, evaluator, reading);
            if (instrs10 != instrs20 || perm10 != perm20) {
                std::vector<Instr32> placed = vec;
                relabel(placed, f.inv());
                std::string m = "Non-deterministic equivalence detected during checked equivalence: \n ";
                m += a->str(*arena);
                m += " vs ";
                fjoin(m, placed.begin(), placed.end(), " ");
                m += " \n ";
                const auto side = [&m](const std::vector<Instr32>& x, Permut32 p, const std::vector<Instr32>& y,
                                       Permut32 q) {
                    fjoin(m, x.begin(), x.end(), ", ");
                    m += ' ' + p.str() + " vs ";
                    fjoin(m, y.begin(), y.end(), ", ");
                    m += ' ' + q.str();
                };
                side(eq.instrs1, eq.perm1, eq.instrs2, eq.perm2);
                m += " \n ";
                side(instrs10, perm10, instrs20, perm20);
                panic(std::move(m));
            }
        }

        // Rewrite to the bucket's representative, placed as `vec` was.
        check_index(0, a->circuits.size());
        const CircTriple& t0 = a->circuits[0];
        const Permut32 fperm = t0.front_perm * f.inv();
        vec.clear();
        arena->append_in_order(t0.circ, vec);
        relabel(vec, fperm.inv());
        permut = permut * b.inv() * t0.back_perm * fperm;
    }

    EvalScratch& s = Evaluator::thread_scratch();
    evaluator.evaluate_into(vec, s);
    const CircuitECC* bucket = inner.find(s.best.hash_value());
    if (!bucket) panic("no entry found for key");
    const Permut32 lead = perm * permut;
    std::vector<Instr32> best, candidate;
    Permut32 best_perm{};
    bool have_best = false;
    for (const auto& [f, b] : s.pairs) {
        for (const CircTriple& t : bucket->circuits) {
            candidate.clear();
            arena->append_in_order(t.circ, candidate);
            relabel(candidate, f * t.front_perm.inv());
            const Permut32 candidate_perm = lead * b.inv() * t.back_perm * t.front_perm * f.inv();
            if (!have_best || compare(candidate, candidate_perm, best, best_perm) < 0) {
                std::swap(best, candidate);
                best_perm = candidate_perm;
                have_best = true;
            }
        }
    }
    return {std::move(best), best_perm};
}

void RawECCs::check_identity_subset(const RawECCs& ecc1, const Evaluator& evaluator, PermReading reading) const {
    const auto check_bucket = [&](const CircuitECC& bucket) {
        const ECC ecc = bucket.simplify(*arena);
        for (const EccMember& member : ecc.members) {
            check(ecc1.inner.contains(place(evaluator, member.instrs).key), "ecc1.contains_key(&bv.hash_value())");
            ecc1.checked_equivalent(member.instrs, member.perm, evaluator, reading);
        }
    };
    // A chunk at a time; between chunks the calling thread polls for an interruption (Ctrl-C).
    for (size_t start = 0; start < inner.size(); start += SUBSET_CHECK_CHUNK) {
        const size_t count = std::min(SUBSET_CHECK_CHUNK, inner.size() - start);
        parallel_for(count, [&](size_t k) { check_bucket(inner.entry(start + k).value); });
        poll_interrupt();
    }
}

}  // namespace tandrel
