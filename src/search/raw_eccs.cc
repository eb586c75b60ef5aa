#include "search/raw_eccs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/parallel.h"
#include "state/kernels.h"

namespace tandrel {

// ---------------------------------------------------------------------------------------------------------------
// Triples and buckets

std::pair<std::vector<Instr32>, Permut32> CircTriple::simplify(const InstrArena& arena) const {
    std::vector<Instr32> instrs;
    arena.append_in_order(circ, instrs);
    const Permut32 front_inv = front_perm.inv();
    for (Instr32& i : instrs) i = i.apply_permutation(front_inv);
    return {std::move(instrs), back_perm * front_perm};
}

std::string CircTriple::str(const InstrArena& arena) const {
    const auto [instrs, perm] = simplify(arena);
    std::string out;
    fjoin(out, instrs.begin(), instrs.end(), " ");
    out += ' ';
    out += perm.str();
    return out;
}

std::string CircTriple::debug(const InstrArena& arena) const {
    std::vector<Instr32> instrs;
    arena.append_in_order(circ, instrs);
    std::string out = front_perm.str();
    out += ' ';
    fjoin(out, instrs.begin(), instrs.end(), " ");
    out += ' ';
    out += back_perm.str();
    return out;
}

CircuitECC CircuitECC::root(size_t nqubits) {
    // Counts above 8 are capped at 9 so that they fail as too long rather than wrap around.
    const Permut32 id = Permut32::identity(uint8_t(std::min<size_t>(nqubits, Permut32::MAX_LEN + 1)));
    CircuitECC b;
    b.circuits.push_back(CircTriple{id, InstrList::nil(), id});
    return b;
}

std::string CircuitECC::str(const InstrArena& arena) const {
    std::string out = "CircuitECC {";
    for (size_t i = 0; i < circuits.size(); ++i) {
        if (i) out += ", ";
        out += circuits[i].str(arena);
    }
    out += '}';
    return out;
}

std::string CircuitECC::debug(const InstrArena& arena) const {
    std::string out = "CircuitECC { size: ";
    out += std::to_string(size);
    out += ", front_gates: {";
    fjoin(out, front_gates.begin(), front_gates.end(), ", ");
    out += "}, back_gates: {";
    fjoin(out, back_gates.begin(), back_gates.end(), ", ");
    out += "}, circuits: [";
    for (size_t i = 0; i < circuits.size(); ++i) {
        if (i) out += ", ";
        out += circuits[i].debug(arena);
    }
    out += "] }";
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The table

RawECCs RawECCs::make(const Evaluator& evaluator) {
    RawECCs t;
    t.nqubits = evaluator.nqubits();
    CircuitECC root = CircuitECC::root(t.nqubits);
    t.inner.try_emplace(evaluator.initial_key(), std::move(root));
    return t;
}

namespace {
/// Whether `pred(g)` holds for some surface gate g of [first, last) (see `circuit_get_surface_gates`), trying
/// them in scan order and stopping at the first that passes.
template <class It, class Pred>
bool any_surface_gate(It first, It last, Pred&& pred) {
    uint8_t mask = 0;
    for (It it = first; it != last; ++it) {
        const Instr32 instr = *it;
        const uint8_t m = instr.arg_mask();
        if ((mask & m) == 0 && pred(instr)) return true;
        mask |= m;
    }
    return false;
}

/// Surface gates of one circuit side, relabelled into a bucket's frame. Surface gates touch pairwise disjoint
/// qubits, so there are at most 8 of them.
struct SurfaceGates {
    std::array<Instr32, 8> gates;
    size_t len = 0;

    void push(Instr32 g) {
        check_index(len, gates.size());
        gates[len++] = g;
    }
    const Instr32* begin() const { return gates.data(); }
    const Instr32* end() const { return gates.data() + len; }
};
}  // namespace

std::optional<InstrList> RawECCs::add_entry(uint64_t hash_value, Permut32 front_perm, Permut32 back_perm,
                                            InstrList circ, std::span<const Instr32> instr_vec) {
    if (instr_vec.empty()) [[unlikely]]
        panic("called `Option::unwrap()` on a `None` value");
    const Instr32 instr = instr_vec.back();

    const Permut32 front_inv = front_perm.inv();
    CircuitECC* bucket = inner.find(hash_value);
    if (bucket) {
        // Most circuits that reach an existing bucket are dropped, so the tests stop at the first shared gate;
        // both are decided before anything changes, so a dropped circuit leaves no trace.
        if (any_surface_gate(instr_vec.rbegin(), instr_vec.rend(), [&](Instr32 g) {
                return bucket->back_gates.contains(g.apply_permutation(back_perm));
            }))
            return std::nullopt;
        if (any_surface_gate(instr_vec.begin(), instr_vec.end(), [&](Instr32 g) {
                return bucket->front_gates.contains(g.apply_permutation(front_inv));
            }))
            return std::nullopt;
    }
    SurfaceGates fronts, backs;
    circuit_get_surface_gates(instr_vec.begin(), instr_vec.end(),
                              [&](Instr32 g) { fronts.push(g.apply_permutation(front_inv)); });
    circuit_get_surface_gates(instr_vec.rbegin(), instr_vec.rend(),
                              [&](Instr32 g) { backs.push(g.apply_permutation(back_perm)); });
    if (bucket) {
        const InstrList list = arena->cons(circ, instr);
        for (Instr32 g : fronts) bucket->front_gates.insert(g);
        for (Instr32 g : backs) bucket->back_gates.insert(g);
        bucket->circuits.push_back(CircTriple{front_perm, list, back_perm});
        return std::nullopt;
    }

    const InstrList list = arena->cons(circ, instr);
    CircuitECC opened;
    opened.size = uint32_t(instr_vec.size());
    for (Instr32 g : fronts) opened.front_gates.insert(g);
    for (Instr32 g : backs) opened.back_gates.insert(g);
    opened.circuits.push_back(CircTriple{front_perm, list, back_perm});
    inner.try_emplace(hash_value, std::move(opened));
    return list;
}

size_t RawECCs::free_cells() {
    check(drop, "self.drop");
    check(arena.use_count() == 1, "the arena is not shared");
    size_t freed = 0;
    for (auto& e : inner)
        for (const CircTriple& t : e.value.circuits) {
            if (t.circ.is_nil()) continue;
            arena->del(t.circ);
            ++freed;
        }
    return freed;
}

size_t RawECCs::triple_count() const {
    size_t n = 0;
    for (const auto& e : inner) n += e.value.circuits.size();
    return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Search drivers

namespace {

/// A progress line is printed for every this many explored circuits.
constexpr size_t PROGRESS_EVERY = 400;
constexpr size_t NONE = SIZE_MAX;
/// How many look-ups ahead of its own the filing requests a key's slot.
constexpr size_t SLOT_AHEAD = 8;

/// The evaluations of the one-instruction extensions of one popped circuit: the circuit in circuit order, and
/// per instruction of the search its key and its placements. One slot of the window of circuits evaluated
/// ahead; the buffers are reused from circuit to circuit.
struct Extensions {
    std::vector<Instr32> circuit;
    std::vector<uint64_t> keys;
    /// End of each instruction's placements in `pairs`.
    std::vector<uint32_t> pair_end;
    std::vector<PermPair> pairs;
    /// Per instruction, whether the extension by it keeps to the search's parameter rule (empty when every
    /// extension does).
    std::vector<uint8_t> allowed;
    /// The instruction whose evaluation failed, with the failure; NONE when all succeeded.
    size_t failed_at = NONE;
    std::exception_ptr error;
    /// Set, with release order, by the thread that evaluated the circuit, as its last access to the slot.
    std::atomic<bool> done{false};
};

/// The forward state of the popped circuit, per thread.
StateVec& thread_prefix() {
    thread_local StateVec prefix;
    return prefix;
}

/// Evaluates the extensions with the evaluator's canonical key (all placements).
struct CanonicalKeys {
    const Evaluator& evaluator;

    void operator()(std::span<const Instr32> instrs, Extensions& x, size_t& at) const {
        evaluator.evaluate_extensions(x.circuit, instrs, x.keys.data(), x.pair_end.data(), x.pairs, at, x.allowed);
    }
};

/// Evaluates the extensions by the plain state of the circuit applied to the backtrack state (identity
/// placements).
struct PlainKeys {
    const Evaluator& evaluator;
    PermPair identity;

    void operator()(std::span<const Instr32> instrs, Extensions& x, size_t& at) const {
        StateVec& prefix = thread_prefix();
        StateVec& state = Evaluator::thread_scratch().forward;
        reserve_state_vec_cache(evaluator.nqubits());
        prefix = evaluator.backtrack_state;
        apply_instrs(prefix, x.circuit, &evaluator.angles);
        for (size_t j = 0; j < instrs.size(); ++j) {
            at = j;
            if (!x.allowed.empty() && !x.allowed[j]) {
                x.keys[j] = 0;
                x.pair_end[j] = uint32_t(x.pairs.size());
                continue;
            }
            state = prefix;
            apply_instrs(state, instrs.subspan(j, 1), &evaluator.angles);
            state.normalize_arg();
            x.keys[j] = state.hash_value();
            x.pairs.push_back(identity);
            x.pair_end[j] = uint32_t(x.pairs.size());
        }
    }
};

/// Prints one progress line to standard output. Progress that cannot be written (a closed pipe, a full disk)
/// must not cost the search: after the first failure the search goes on without progress lines.
void print_progress(bool& enabled, std::string& line, const SearchCounters& counters, std::span<const Instr32> circuit, size_t queued,
                    size_t buckets) {
    line.clear();
    line += '#';
    line += std::to_string(counters[0]);
    line += " Exploring ";
    fjoin(line, circuit.begin(), circuit.end(), " ");
    line += " (";
    line += std::to_string(queued);
    line += " queued, ";
    line += std::to_string(buckets);
    line += " ECCs, ";
    line += std::to_string(counters[1]);
    line += " circs, ";
    line += std::to_string(counters[2]);
    line += " circs perm)\n";
    if (!enabled) return;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
        std::clearerr(stdout);
        enabled = false;
    }
}

/// A short pause in a wait loop, easing the core for a sibling hyper-thread.
inline void cpu_relax() { __builtin_ia32_pause(); }

/// The breadth-first loop shared by both searches. The calling thread (the lead) takes the circuits from the
/// queue in order and files their extensions one by one, in the sequential order. Circuits at the front of the
/// queue are published to a window of slots as soon as they are queued (their instructions copied out of the
/// arena, so that evaluating them reads nothing the filing changes), and any thread may claim the next
/// unclaimed one and evaluate it: the pool's other threads do so all the time, the lead whenever the circuit it
/// is to file next is not evaluated yet. A failed evaluation is re-thrown where the sequential run would have
/// met it.
///
/// The lead never waits for another thread's evaluation: when the circuit it must file next is being evaluated
/// elsewhere and nothing is left to claim, it evaluates that circuit again itself (the helper that the scheduler
/// stopped may take a time slice to finish). It waits only to reuse a slot that such a helper is still writing,
/// a whole window later. Helpers with nothing to do sleep in the kernel after a short spin. So on a machine
/// whose cores are taken the helpers neither hold the lead up nor take its core for nothing, and the search
/// keeps at least the pace of the calling thread alone.
template <class Keys>
std::pair<RawECCs, SearchCounters> run_search(const Evaluator& evaluator, std::span<const Instr32> instrs,
                                              size_t max_size, const SearchOptions& options, const Keys& keys) {
    RawECCs map = RawECCs::make(evaluator);
    std::deque<InstrList> queue{InstrList::nil()};
    SearchCounters counters{0, 0, 0};
    std::string line;
    bool print_lines = true;
    size_t level = 0, level_start = 0, level_total = 1;

    const int threads =
        options.threads == SearchOptions::Threads::pool && !instrs.empty() ? pool_threads() : 1;

    // The angle of every symbolic instruction; the parameter rule is only checked when there is one.
    std::vector<std::optional<AngleExpr>> angle_of(instrs.size());
    bool symbolic = false;
    for (size_t j = 0; j < instrs.size(); ++j)
        if (const auto& r = instrs[j].gate.rotation()) {
            angle_of[j] = r->expr;
            symbolic = true;
        }
    // Marks the extensions of `x.circuit` that keep to the rule.
    auto mark_allowed = [&](Extensions& x) {
        if (!symbolic) return;
        ParamUsage usage;
        for (const Instr32& i : x.circuit)
            if (const auto& r = i.gate.rotation()) usage.add(r->expr);
        x.allowed.resize(instrs.size());
        for (size_t j = 0; j < instrs.size(); ++j)
            x.allowed[j] = !angle_of[j] || usage.admits(*angle_of[j], options.params);
    };
    const size_t window = std::max<size_t>(options.window, 1);
    // Slot i % window holds circuit i (counted from the start of the search); made on first use.
    std::vector<std::unique_ptr<Extensions>> slots(window);
    size_t filed = 0;  // circuits filed so far (lead only)
    // Each on a cache line of its own: the lead writes `published` for every circuit while the helpers claim.
    alignas(64) std::atomic<size_t> published{0};  // circuits whose slots are ready to evaluate
    alignas(64) std::atomic<size_t> claimed{0};    // circuits claimed for evaluation
    alignas(64) std::atomic<uint32_t> wake{0};     // changes whenever sleeping helpers may have something to see
    alignas(64) std::atomic<uint32_t> sleepers{0};  // helpers asleep, or about to sleep, on `wake`
    alignas(64) std::atomic<bool> stop{false};

    auto claim = [&](size_t& out) {
        size_t c = claimed.load(std::memory_order_relaxed);
        while (c < published.load(std::memory_order_acquire))
            if (claimed.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
                out = c;
                return true;
            }
        return false;
    };
    auto evaluate = [&](Extensions& x) {
        x.pairs.clear();
        x.failed_at = NONE;
        x.error = nullptr;
        const size_t len = x.circuit.size();
        size_t at = 0;
        try {
            mark_allowed(x);
            keys(instrs, x, at);
        } catch (...) {
            // The progress line still shows the popped circuit, without the failed extension.
            x.circuit.resize(len);
            x.failed_at = at;
            x.error = std::current_exception();
        }
        x.done.store(true, std::memory_order_release);
    };
    // After a store the helpers must see: a helper that announced itself before the store is woken, one that
    // announces itself after it sees the store when it checks for work before sleeping.
    auto wake_helpers = [&] {
        if (sleepers.load(std::memory_order_seq_cst) == 0) return;
        wake.fetch_add(1, std::memory_order_seq_cst);
        wake.notify_all();
    };
    // Publishes the queued circuits that fit in the window.
    auto publish = [&] {
        const size_t before = published.load(std::memory_order_relaxed);
        size_t p = before;
        for (; p < filed + window && p - filed < queue.size(); ++p) {
            std::unique_ptr<Extensions>& slot = slots[p % window];
            // A slot whose circuit the lead evaluated itself may still be written by the helper that claimed it.
            if (slot && !slot->done.load(std::memory_order_acquire)) break;
            if (!slot) {
                slot = std::make_unique<Extensions>();
                slot->keys.resize(instrs.size());
                slot->pair_end.resize(instrs.size());
            }
            slot->circuit.clear();
            map.arena->append_in_order(queue[p - filed], slot->circuit);
            slot->done.store(false, std::memory_order_relaxed);
        }
        if (p == before) return;
        published.store(p, std::memory_order_seq_cst);
        if (threads > 1) wake_helpers();
    };

    // The lead's own evaluation of a circuit that a helper claimed but has not finished.
    Extensions spare;
    spare.keys.resize(instrs.size());
    spare.pair_end.resize(instrs.size());
    // `with_helpers` false: returns once the queue holds enough work to be worth the helpers' start.
    auto lead = [&](bool with_helpers) {
        for (;;) {
            if (!with_helpers && threads > 1 && queue.size() * instrs.size() >= options.pool_min_evaluations) return;
            publish();
            if (filed == published.load(std::memory_order_relaxed)) {
                if (queue.empty()) return;
                // The next circuit's slot is still written by a helper that the lead overtook a window ago.
                while (!slots[filed % window]->done.load(std::memory_order_acquire)) std::this_thread::yield();
                continue;
            }
            Extensions* next = slots[filed % window].get();
            while (!next->done.load(std::memory_order_acquire)) {
                size_t c;
                if (claim(c)) {
                    evaluate(*slots[c % window]);
                } else {
                    // Evaluated elsewhere and nothing else is left to do: rather than wait for a helper that the
                    // scheduler may have stopped, the lead evaluates the circuit again itself.
                    spare.circuit.clear();
                    map.arena->append_in_order(queue.front(), spare.circuit);
                    evaluate(spare);
                    next = &spare;
                }
            }
            Extensions& x = *next;

            const InstrList circ = queue.front();
            queue.pop_front();
            if (x.circuit.size() > level) {
                level = x.circuit.size();
                level_start = counters[0];
                level_total = queue.size() + 1;
            }
            if (counters[0] % PROGRESS_EVERY == 0) {
                print_progress(print_lines, line, counters, x.circuit, queue.size(), map.inner.size());
                if (options.on_progress)
                    options.on_progress(SearchProgress{counters, queue.size(), map.inner.size(), level,
                                                       counters[0] - level_start, level_total});
            }
            // The keys are known ahead of their look-ups, which mostly miss the cache on a large table: the slot
            // of each key is requested a few look-ups ahead.
            const size_t known = x.failed_at == NONE ? instrs.size() : x.failed_at;
            for (size_t j = 0; j < std::min(known, SLOT_AHEAD); ++j) map.inner.prefetch_slot(x.keys[j]);
            uint32_t begin = 0;
            for (size_t j = 0; j < instrs.size(); ++j) {
                if (j == x.failed_at) std::rethrow_exception(x.error);
                if (j + SLOT_AHEAD < known) map.inner.prefetch_slot(x.keys[j + SLOT_AHEAD]);
                if (!x.allowed.empty() && !x.allowed[j]) {
                    begin = x.pair_end[j];
                    continue;
                }
                x.circuit.push_back(instrs[j]);
                const uint64_t key = x.keys[j];
                for (uint32_t p = begin; p < x.pair_end[j]; ++p) {
                    const auto [front, back] = x.pairs[p];
                    const std::optional<InstrList> opened = map.add_entry(key, front, back, circ, x.circuit);
                    if (opened && x.circuit.size() < max_size) queue.push_back(*opened);
                    ++counters[2];
                }
                begin = x.pair_end[j];
                x.circuit.pop_back();
                ++counters[1];
            }
            ++counters[0];
            ++filed;
        }
    };
    auto help = [&] {
        while (!stop.load(std::memory_order_acquire)) {
            size_t c;
            if (claim(c)) {
                evaluate(*slots[c % window]);
                continue;
            }
            const uint32_t seen = wake.load(std::memory_order_seq_cst);
            bool work = false;
            for (int i = 0; i < 256 && !work; ++i) {
                cpu_relax();
                work = claimed.load(std::memory_order_relaxed) < published.load(std::memory_order_acquire);
            }
            if (work) continue;
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (claimed.load(std::memory_order_seq_cst) >= published.load(std::memory_order_seq_cst) &&
                !stop.load(std::memory_order_seq_cst))
                wake.wait(seen, std::memory_order_seq_cst);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    };
    auto halt = [&] {
        stop.store(true, std::memory_order_seq_cst);
        wake_helpers();
    };
    lead(false);
    if (!queue.empty()) parallel_lead(threads, [&] { lead(true); }, help, halt);

    map.drop = true;
    return {std::move(map), counters};
}

}  // namespace

std::pair<RawECCs, SearchCounters> RawECCs::search(const Evaluator& evaluator, std::vector<Instr32> instrs,
                                                   size_t max_size, const SearchOptions& options) {
    return run_search(evaluator, instrs, max_size, options, CanonicalKeys{evaluator});
}

std::pair<RawECCs, SearchCounters> RawECCs::search_naive(const Evaluator& evaluator, std::vector<Instr32> instrs,
                                                         size_t max_size, const SearchOptions& options) {
    const Permut32 id = Permut32::identity(uint8_t(evaluator.nqubits()));
    return run_search(evaluator, instrs, max_size, options, PlainKeys{evaluator, {id, id}});
}

std::pair<RawECCs, SearchCounters> RawECCs::generate(const Evaluator& evaluator, std::vector<Gate16> gates,
                                                     size_t max_size, const SearchOptions& options) {
    return search(evaluator, generator_instrs(std::move(gates), evaluator.nqubits()), max_size, options);
}

std::pair<RawECCs, SearchCounters> RawECCs::generate_naive(const Evaluator& evaluator, std::vector<Gate16> gates,
                                                           size_t max_size, const SearchOptions& options) {
    return search_naive(evaluator, generator_instrs(std::move(gates), evaluator.nqubits()), max_size, options);
}

std::vector<Instr32> generator_instrs(std::vector<Gate16> gates, size_t nqubits) {
    std::vector<Gate16> adjoints;
    adjoints.reserve(gates.size());
    for (Gate16 g : gates)
        if (!g.rotation()) adjoints.push_back(g.adjoint());
    for (Gate16 a : adjoints)
        if (std::find(gates.begin(), gates.end(), a) == gates.end()) gates.push_back(a);
    std::vector<std::pair<unsigned, Gate16>> keyed;
    keyed.reserve(gates.size());
    for (Gate16 g : gates) keyed.emplace_back(g.nqargs(), g);
    std::stable_sort(keyed.begin(), keyed.end());

    std::vector<Instr32> instrs;
    for (const auto& [nq, g] : keyed) {
        if (nq == 1) {
            for (size_t i = 0; i < nqubits; ++i) instrs.push_back(Instr32{g, QArgs16::from_iter({uint8_t(i)})});
        } else if (nq == 2) {
            for (size_t i = 0; i < nqubits; ++i)
                for (size_t j = 0; j < nqubits; ++j)
                    if (j != i) instrs.push_back(Instr32{g, QArgs16::from_iter({uint8_t(i), uint8_t(j)})});
        } else {
            panic("Only 1 and 2 qubit instructions are supported");
        }
    }
    std::stable_sort(instrs.begin(), instrs.end(),
                     [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
    return instrs;
}

}  // namespace tandrel
