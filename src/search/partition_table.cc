/*
 * Splits a distributed search into partitions by mixed evaluation key, and carries one partition
 * through the steps of a level. `extend` evaluates the extensions of a range of this partition's
 * representatives and routes each (key, placement) record to the batch of the key's owner; batches
 * to other processes travel as packed words (`pack`, `unpack`). `file` then merges its own batch
 * with the received ones by parent position and adds every record to the table, mirroring remote
 * parents into the local arena. The driver must call `set_positions` after each `file`, and
 * `next_level` once a level's chunks are all filed. The class lists of the partitions travel as
 * 32-bit words and are merged into one sorted list.
 */
#include "search/partition_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>

#include "core/panic.h"
#include "core/parallel.h"
#include "state/kernels.h"

namespace tandrel {

uint32_t partition_of(uint64_t key, uint32_t partitions) {
    // The finaliser of splitmix64: every output bit depends on every key bit.
    uint64_t z = key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The high 64 bits of z * partitions scale z into [0, partitions) without a division; for
    // example z = 2^63 and 4 partitions give partition 2.
    return uint32_t((unsigned __int128)z * partitions >> 64);
}

// ---------------------------------------------------------------------------------------------------------------
// Record batches

namespace {
// The header words hold, in order, the circuit length, the parent count and the record count.
constexpr size_t HEADER_WORDS = 3;

/// Words of 64 bits that hold `n` values of 32 bits.
size_t words_for_u32(size_t n) { return (n + 1) / 2; }

[[noreturn]] void malformed_batch() { panic("Malformed record batch"); }
}  // namespace

// Layout after the header: parent positions, grandparent positions and keys as 64-bit words, then
// the 32-bit arrays packed two per word. For 1 parent, 2 records and length 3 there are 1 + 6 + 3
// = 10 values of 32 bits, so 5 words and 3 + 2 + 2 + 5 = 12 words in all. An odd count leaves the
// last half-word at the zero the vector starts with.
std::vector<uint64_t> RecordBatch::pack() const {
    const size_t np = parents(), nr = records();
    const size_t u32s = np + 3 * nr + np * circuit_len;
    std::vector<uint64_t> out(HEADER_WORDS + 2 * np + nr + words_for_u32(u32s), 0);
    out[0] = circuit_len;
    out[1] = np;
    out[2] = nr;
    uint64_t* w = out.data() + HEADER_WORDS;
    auto put64 = [&](const uint64_t* src, size_t n) {
        std::memcpy(w, src, n * 8);
        w += n;
    };
    put64(parent_pos.data(), np);
    put64(grandparent_pos.data(), np);
    put64(keys.data(), nr);
    auto* h = reinterpret_cast<uint32_t*>(w);
    auto put32 = [&](const void* src, size_t n) {
        std::memcpy(h, src, n * 4);
        h += n;
    };
    static_assert(sizeof(Permut32) == 4 && sizeof(Instr32) == 4);
    put32(parent_records.data(), np);
    put32(fronts.data(), nr);
    put32(backs.data(), nr);
    put32(exts.data(), nr);
    // Checked just before the copy, so a batch whose instruction count disagrees with its parents
    // panics rather than packing a short or overlong array.
    check_eq(parent_instrs.size(), np * circuit_len, "parent_instrs.size() == parents * circuit_len");
    put32(parent_instrs.data(), np * circuit_len);
    return out;
}

RecordView RecordView::unpack(std::span<const uint64_t> words) {
    if (words.size() < HEADER_WORDS) malformed_batch();
    const uint64_t len = words[0], np = words[1], nr = words[2];
    // Bounds that keep the size arithmetic below from overflowing.
    if (len > (1u << 20) || np > words.size() || nr > words.size()) malformed_batch();
    const size_t u32s = np + 3 * nr + np * len;
    // Requiring the exact size means every span below lies inside `words`.
    if (words.size() != HEADER_WORDS + 2 * np + nr + words_for_u32(u32s)) malformed_batch();
    RecordView v;
    v.circuit_len = uint32_t(len);
    const uint64_t* w = words.data() + HEADER_WORDS;
    v.parent_pos = {w, np};
    v.grandparent_pos = {w + np, np};
    v.keys = {w + 2 * np, nr};
    const auto* h = reinterpret_cast<const uint32_t*>(w + 2 * np + nr);
    v.parent_records = {h, np};
    v.fronts = {h + np, nr};
    v.backs = {h + np + nr, nr};
    v.exts = {h + np + 2 * nr, nr};
    v.parent_instrs = {h + np + 3 * nr, np * len};
    // The records are read parent by parent in sequence, so counts that sum to the record count
    // keep every parent's records inside `keys` and the other per-record spans.
    uint64_t total = 0;
    for (uint32_t c : v.parent_records) total += c;
    if (total != nr) malformed_batch();
    return v;
}

// ---------------------------------------------------------------------------------------------------------------
// The partition

PartitionTable PartitionTable::make(uint32_t index, uint32_t partitions, Evaluator evaluator,
                                    std::vector<Instr32> instrs, size_t max_size) {
    check(partitions >= 1 && index < partitions, "index < partitions");
    PartitionTable p;
    p.index = index;
    p.partitions = partitions;
    p.evaluator = std::move(evaluator);
    p.instrs = std::move(instrs);
    p.max_size = max_size;
    const uint64_t root_key = p.evaluator.initial_key();
    // Only the owner of the empty circuit's key holds its bucket and its level-0 representative,
    // at position 0 with parent position 0.
    if (partition_of(root_key, partitions) == index) {
        p.table = RawECCs::make(p.evaluator);
        p.reps.push_back(Rep{0, 0, InstrList::nil()});
    } else {
        // A partition that does not own the root keeps an empty table that still knows the qubit
        // count.
        p.table.nqubits = p.evaluator.nqubits();
    }
    p.table.drop = true;  // every cell of this table is made by it
    return p;
}

namespace {

/// The most representatives evaluated in one parallel section, and the evaluations below which a section runs
/// on the calling thread.
constexpr size_t BLOCK_EVALUATIONS = 32768;
constexpr size_t POOL_MIN_EVALUATIONS = 2048;

/// The evaluations of one representative's extensions: per instruction its key and the end of its placements.
struct Extended {
    std::vector<Instr32> circuit;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> pair_end;
    std::vector<PermPair> pairs;
};

// `at` is a throwaway here, and `allowed` is left empty, so every extension is evaluated.
void evaluate_extensions(const Evaluator& evaluator, std::span<const Instr32> instrs, Extended& x) {
    x.pairs.clear();
    size_t at = 0;
    evaluator.evaluate_extensions(x.circuit, instrs, x.keys.data(), x.pair_end.data(), x.pairs, at);
}

}  // namespace

// `reps` is in position order, so the two lower bounds select the representatives with positions
// in [lo, hi).
std::vector<RecordBatch> PartitionTable::extend(uint64_t lo, uint64_t hi) {
    const auto by_pos = [](const Rep& r, uint64_t pos) { return r.pos < pos; };
    const size_t first = size_t(std::lower_bound(reps.begin(), reps.end(), lo, by_pos) - reps.begin());
    const size_t last = size_t(std::lower_bound(reps.begin(), reps.end(), hi, by_pos) - reps.begin());
    std::vector<RecordBatch> out(partitions);
    for (RecordBatch& b : out) b.circuit_len = level;

    const size_t n = instrs.size();
    const bool pool = pool_threads() > 1 && n > 0;
    // On the pool a section holds about 32768 evaluations' worth of representatives, for example
    // 327 when there are 100 instructions; on one thread it holds one.
    const size_t block = pool ? std::max<size_t>(BLOCK_EVALUATIONS / std::max<size_t>(n, 1), 1) : 1;
    // Each slot's key and placement-end arrays are sized once here and reused by every section.
    std::vector<Extended> work(std::min(block, last - first));
    for (Extended& x : work) {
        x.keys.resize(n);
        x.pair_end.resize(n);
    }
    for (size_t start = first; start < last; start += block) {
        const size_t count = std::min(block, last - start);
        auto evaluate = [&](size_t k) {
            Extended& x = work[k];
            x.circuit.clear();
            table.arena->append_in_order(reps[start + k].list, x.circuit);
            evaluate_extensions(evaluator, instrs, x);
        };
        // Small sections run on the calling thread; for example 10 representatives of 100
        // instructions (1000 evaluations) stay below the 2048 threshold.
        if (pool && count * n >= POOL_MIN_EVALUATIONS)
            parallel_for(count, evaluate);
        else
            for (size_t k = 0; k < count; ++k) evaluate(k);

        // Routing runs on this thread after the evaluations, representative by representative and
        // extension by extension, so every batch receives its records in rank order whatever the
        // threads did.
        for (size_t k = 0; k < count; ++k) {
            const Rep& rep = reps[start + k];
            const Extended& x = work[k];
            uint32_t begin = 0;
            for (size_t j = 0; j < n; ++j) {
                RecordBatch& b = out[partition_of(x.keys[j], partitions)];
                // Representatives are visited in increasing position, so comparing with the last
                // parent is enough to open a batch's parent entry only once per representative.
                if (b.parent_pos.empty() || b.parent_pos.back() != rep.pos) {
                    b.parent_pos.push_back(rep.pos);
                    b.grandparent_pos.push_back(rep.parent_pos);
                    b.parent_records.push_back(0);
                    // The partition's own batch keeps the parent's list, which `file` reuses from
                    // the arena; other partitions get the instructions to rebuild it.
                    if (&b == &out[index])
                        b.parent_lists.push_back(rep.list);
                    else
                        b.parent_instrs.insert(b.parent_instrs.end(), x.circuit.begin(), x.circuit.end());
                }
                // Placements of extension j occupy [pair_end[j-1], pair_end[j]) in `x.pairs`, and
                // every one becomes a record with the same key.
                for (uint32_t p = begin; p < x.pair_end[j]; ++p) {
                    b.keys.push_back(x.keys[j]);
                    b.fronts.push_back(x.pairs[p].first);
                    b.backs.push_back(x.pairs[p].second);
                    b.exts.push_back(uint32_t(j));
                    ++b.parent_records.back();
                    ++counters[2];
                }
                begin = x.pair_end[j];
                ++counters[1];
            }
            ++counters[0];
        }
    }
    // The own batch stays here for `file`; its slot in the result is replaced with an empty batch
    // of the same circuit length.
    own_batch_ = std::move(out[index]);
    out[index] = RecordBatch{};
    out[index].circuit_len = level;
    return out;
}

// The cursor only moves forward, so within a level the calls must come with non-decreasing
// positions; `next_level` rewinds it.
std::optional<InstrList> PartitionTable::grandparent_list(uint64_t pos) {
    while (prev_at_ < prev_lists_.size() && prev_lists_[prev_at_].first < pos) ++prev_at_;
    if (prev_at_ < prev_lists_.size() && prev_lists_[prev_at_].first == pos) return prev_lists_[prev_at_].second;
    return std::nullopt;
}

// A k-way merge over the cursors: the heap with the `later` comparator keeps the cursor with the
// smallest head position on top.
std::vector<uint64_t> PartitionTable::file(std::span<const RecordView> received) {
    // One cursor per sender, this partition's own batch included; parents are taken in position order. A
    // parent has one owner, so no two senders share a position.
    struct Cursor {
        const RecordView* remote;  // null for the own batch
        size_t parent = 0;
        size_t record = 0;
    };
    std::vector<Cursor> cursors;
    // The own cursor is always made, even for an empty own batch; the check before pushing keeps
    // it out of the heap then.
    cursors.push_back(Cursor{nullptr});
    for (const RecordView& v : received) {
        check_eq(v.circuit_len, level, "batch circuit_len == level");
        if (!v.parent_pos.empty()) cursors.push_back(Cursor{&v});
    }
    auto parents_of = [&](const Cursor& c) {
        return c.remote ? c.remote->parent_pos : std::span<const uint64_t>(own_batch_.parent_pos);
    };
    auto head = [&](size_t c) { return parents_of(cursors[c])[cursors[c].parent]; };
    auto later = [&](size_t a, size_t b) { return head(a) > head(b); };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
    for (size_t c = 0; c < cursors.size(); ++c)
        if (cursors[c].parent < parents_of(cursors[c]).size()) queue.push(c);

    const size_t n = instrs.size();
    // Keys are returned only for circuits opened by this call, not by earlier chunks of the level.
    const size_t opened_before = opened_.size();
    std::vector<Instr32> circuit;
    while (!queue.empty()) {
        const size_t ci = queue.top();
        queue.pop();
        Cursor& c = cursors[ci];
        const size_t pi = c.parent;
        circuit.clear();
        InstrList list;
        uint64_t pos = 0, grandparent = 0;
        uint32_t records;
        size_t made = 0;  // cells of a mirror made for this parent
        if (!c.remote) {
            pos = own_batch_.parent_pos[pi];
            records = own_batch_.parent_records[pi];
            list = own_batch_.parent_lists[pi];
            table.arena->append_in_order(list, circuit);
        } else {
            const RecordView& v = *c.remote;
            pos = v.parent_pos[pi];
            grandparent = v.grandparent_pos[pi];
            records = v.parent_records[pi];
            for (size_t k = 0; k < level; ++k) circuit.push_back(std::bit_cast<Instr32>(v.parent_instrs[pi * level + k]));
            // The mirror of the parent: on the grandparent's list when this partition holds it.
            const std::optional<InstrList> gp = level >= 2 ? grandparent_list(grandparent) : InstrList::nil();
            if (level == 0) {
                list = InstrList::nil();
            } else if (gp) {
                // Sharing the grandparent's list, the mirror costs one cell; otherwise the whole
                // circuit is rebuilt, `level` cells.
                list = table.arena->cons(*gp, circuit.back());
                made = 1;
            } else {
                list = InstrList::nil();
                for (Instr32 i : circuit) list = table.arena->cons(list, i);
                made = level;
            }
        }
        // If the live-cell count is unchanged after filing, no stored circuit took a reference to
        // the mirror.
        const size_t live_before = table.arena->live_cells();
        // A slot for the extending instruction, overwritten by each record below.
        circuit.push_back(Instr32{});
        const size_t longer = circuit.size();
        for (uint32_t r = 0; r < records; ++r) {
            const size_t k = c.record + r;
            uint64_t key;
            Permut32 front, back;
            uint32_t ext;
            if (!c.remote) {
                key = own_batch_.keys[k];
                front = own_batch_.fronts[k];
                back = own_batch_.backs[k];
                ext = own_batch_.exts[k];
            } else {
                key = c.remote->keys[k];
                front = Permut32{c.remote->fronts[k]};
                back = Permut32{c.remote->backs[k]};
                ext = c.remote->exts[k];
            }
            check_index(ext, n);
            circuit.back() = instrs[ext];
            const std::optional<InstrList> opened = table.add_entry(key, front, back, list, circuit);
            // Only a circuit that opens a bucket and is still shorter than `max_size` is extended
            // later; its opening key is pos * n + ext, for example 53 for parent 5, 10
            // instructions and extension 3.
            if (opened && longer < max_size) opened_.push_back(Rep{pos * n + ext, pos, *opened});
        }
        if (c.remote && made) {
            if (table.arena->live_cells() == live_before) {
                // No stored circuit uses the mirror: free its cells, newest first.
                InstrList l = list;
                // The head is the newest cell, so each cell is deleted after its tail has been
                // read.
                for (size_t k = 0; k < made; ++k) {
                    const InstrList tail = table.arena->cell(l).tail;
                    table.arena->del(l);
                    l = tail;
                }
            } else {
                // The mirror stays, indexed by the parent's position, so the next level's children
                // can build on it.
                mirrors_.emplace_back(pos, list);
            }
        }
        c.record += records;
        ++c.parent;
        // The cursor returns to the heap only while it has parents left, which ends the loop once
        // every batch is drained.
        if (c.parent < parents_of(c).size()) queue.push(ci);
    }
    own_batch_ = RecordBatch{};
    // `set_positions` must receive exactly this many positions before the next `file` or
    // `next_level`.
    last_filed_ = opened_.size() - opened_before;
    std::vector<uint64_t> keys;
    keys.reserve(last_filed_);
    // Parents are filed in increasing position, so the opening keys come out in filing order.
    for (size_t k = opened_before; k < opened_.size(); ++k) keys.push_back(opened_[k].pos);
    return keys;
}

void PartitionTable::set_positions(std::span<const uint64_t> positions) {
    check_eq(positions.size(), last_filed_, "positions.size() == opened circuits");
    check_eq(positioned_ + last_filed_, opened_.size(), "positions follow file");
    // The opening keys of the last chunk are overwritten by the level positions the driver
    // assigned.
    for (size_t k = 0; k < positions.size(); ++k) opened_[positioned_ + k].pos = positions[k];
    positioned_ += last_filed_;
    last_filed_ = 0;
}

// Fails unless every chunk's opened circuits have been given positions.
void PartitionTable::next_level() {
    check_eq(positioned_, opened_.size(), "every opened circuit has its position");
    // The lists of this level's circuits that this partition holds, for the mirrors of the next level.
    prev_lists_.clear();
    prev_lists_.reserve(reps.size() + mirrors_.size());
    for (const Rep& r : reps) prev_lists_.emplace_back(r.pos, r.list);
    const size_t own = prev_lists_.size();
    // Mirrors are recorded in filing order, hence by position, so both halves are sorted and one
    // in-place merge orders the whole list.
    prev_lists_.insert(prev_lists_.end(), mirrors_.begin(), mirrors_.end());
    std::inplace_merge(prev_lists_.begin(), prev_lists_.begin() + ptrdiff_t(own), prev_lists_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    prev_at_ = 0;
    mirrors_.clear();
    mirrors_.shrink_to_fit();
    reps = std::move(opened_);
    // Clearing after the move leaves `opened_` empty and usable for the next level's chunks.
    opened_.clear();
    positioned_ = 0;
    ++level;
}

std::vector<ECC> PartitionTable::classes() const {
    std::vector<ECC> out;
    for (const auto& e : table.inner)
        if (e.value.circuits.size() > 1) out.push_back(e.value.simplify(*table.arena));
    // Stable, so classes that compare equal keep the table's iteration order.
    std::stable_sort(out.begin(), out.end());
    return out;
}

size_t PartitionTable::memory_bytes() const {
    size_t bytes = table.inner.memory_bytes();
    for (const auto& e : table.inner)
        bytes += e.value.circuits.heap_bytes() + e.value.front_gates.heap_bytes() + e.value.back_gates.heap_bytes();
    // Counts every cell the arena has made, at the size of one cons cell.
    bytes += table.arena->made_cells() * sizeof(AliasCons<Instr32>);
    return bytes + reps.capacity() * sizeof(Rep) + prev_lists_.capacity() * sizeof(prev_lists_[0]);
}

// ---------------------------------------------------------------------------------------------------------------
// Class lists

std::vector<uint32_t> pack_classes(std::span<const ECC> classes) {
    // The first word is the class count.
    std::vector<uint32_t> out{uint32_t(classes.size())};
    for (const ECC& e : classes) {
        out.push_back(uint32_t(e.members.size()));
        for (const EccMember& m : e.members) {
            out.push_back(uint32_t(m.instrs.size()));
            for (Instr32 i : m.instrs) out.push_back(std::bit_cast<uint32_t>(i));
            // Each member ends with its permutation's raw word, after its instructions.
            out.push_back(m.perm.raw);
        }
    }
    return out;
}

std::vector<ECC> unpack_classes(std::span<const uint32_t> words) {
    size_t at = 0;
    auto next = [&]() -> uint32_t {
        // Reading past the end panics, so a truncated list never reads outside `words`.
        if (at >= words.size()) panic("Malformed class list");
        return words[at++];
    };
    std::vector<ECC> out(next());
    for (ECC& e : out) {
        e.members.resize(next());
        for (EccMember& m : e.members) {
            m.instrs.resize(next());
            for (Instr32& i : m.instrs) i = std::bit_cast<Instr32>(next());
            m.perm = Permut32{next()};
        }
    }
    // Trailing words after the last class also count as malformed.
    if (at != words.size()) panic("Malformed class list");
    return out;
}

std::vector<ECC> merge_classes(std::vector<std::vector<ECC>> lists) {
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    std::vector<size_t> at(lists.size(), 0);
    auto later = [&](size_t a, size_t b) {
        // On equal classes the list with the lower index comes out first, so ties keep the order
        // of the lists.
        const auto order = lists[a][at[a]] <=> lists[b][at[b]];
        return order > 0 || (order == 0 && a > b);
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
    for (size_t k = 0; k < lists.size(); ++k)
        if (!lists[k].empty()) queue.push(k);
    std::vector<ECC> out;
    out.reserve(total);
    while (!queue.empty()) {
        const size_t k = queue.top();
        queue.pop();
        // The element is moved out; its list is not read at that index again.
        out.push_back(std::move(lists[k][at[k]]));
        if (++at[k] < lists[k].size()) queue.push(k);
    }
    return out;
}

}  // namespace tandrel
