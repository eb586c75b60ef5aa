// One partition of a search spread over several processes. The table of buckets is split by evaluation key:
// partition `partition_of(key, P)` owns the bucket of `key`, so every bucket lives in exactly one partition.
//
// The search runs level by level. A level extends the representatives of the previous level (the circuits that
// opened a bucket), each by its owner, which evaluates the extensions and routes every (key, placement) record to
// the key's owner. The owner files the records it receives in rank order, with `RawECCs::add_entry`. A record's
// rank is (level position of its parent, extension index, placement index): the order in which the search of
// one process files the same circuits, so each bucket sees the same circuits in the same order and makes the
// same decisions. The positions of the next level's representatives come from merging the partitions' opening
// keys (parent position, extension index), which the driver does between levels.
//
// A level may be filed in chunks of consecutive parent positions, which bounds the records in flight.
//
// A stored circuit's list shares the cells of its parent's list, as in one process. A parent owned by another
// partition is mirrored into this partition's arena: one cell on top of the mirror of its own parent when this
// partition holds that one, the whole circuit otherwise; a mirror that no stored circuit uses is freed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search/eccs.h"
#include "search/evaluator.h"
#include "search/raw_eccs.h"

namespace tandrel {

/// The partition of `partitions` (at least 1) that owns the bucket of `key`. The key is mixed first, so that
/// the keys of one partition stay evenly spread over the low bits (slots) and high bits (tags) its map uses.
uint32_t partition_of(uint64_t key, uint32_t partitions);

/// The records one partition sends to one partition for a chunk of a level: the parents with at least one
/// record for it, in position order, and their records in rank order.
struct RecordBatch {
    /// The length of every parent circuit.
    uint32_t circuit_len = 0;
    /// Per parent: its level position, the position of its own parent one level up (0 for the root and its
    /// children), and how many records follow it.
    std::vector<uint64_t> parent_pos;
    std::vector<uint64_t> grandparent_pos;
    std::vector<uint32_t> parent_records;
    /// The parents' instructions, `circuit_len` per parent, for a batch to another partition.
    std::vector<Instr32> parent_instrs;
    /// The parents' lists, for the batch a partition keeps for itself.
    std::vector<InstrList> parent_lists;
    /// Per record: key, placement, and the index of the instruction that extends the parent.
    std::vector<uint64_t> keys;
    std::vector<Permut32> fronts;
    std::vector<Permut32> backs;
    std::vector<uint32_t> exts;

    size_t parents() const { return parent_pos.size(); }
    size_t records() const { return keys.size(); }

    /// The batch as 64-bit words (a header, then the arrays), for another process; the parents' instructions
    /// travel, their lists do not.
    std::vector<uint64_t> pack() const;
};

/// A received batch, read in place from its packed words. Malformed words fail "Malformed record batch".
struct RecordView {
    uint32_t circuit_len = 0;
    std::span<const uint64_t> parent_pos;
    std::span<const uint64_t> grandparent_pos;
    std::span<const uint32_t> parent_records;
    std::span<const uint32_t> parent_instrs;
    std::span<const uint64_t> keys;
    std::span<const uint32_t> fronts;
    std::span<const uint32_t> backs;
    std::span<const uint32_t> exts;

    /// A view of packed words (which must stay alive and 8-byte aligned).
    static RecordView unpack(std::span<const uint64_t> words);
};

/// One partition of a distributed search: its buckets, its representatives of the current level, and the
/// counters of the circuits it extended.
struct PartitionTable {
    /// A class representative to extend: its level position, its parent's position, and its list.
    struct Rep {
        uint64_t pos;
        uint64_t parent_pos;
        InstrList list;
    };

    uint32_t index = 0;
    uint32_t partitions = 1;
    Evaluator evaluator;
    std::vector<Instr32> instrs;
    size_t max_size = 0;
    /// This partition's buckets; the empty circuit's bucket is in the partition that owns its key.
    RawECCs table;
    /// Circuits this partition extended, evaluated, and filed placements of (all partitions together give the
    /// counters of the search of one process).
    SearchCounters counters{0, 0, 0};
    /// The length of the circuits extended at the current level.
    uint32_t level = 0;
    /// The representatives of the current level, in position order.
    std::vector<Rep> reps;

    /// Partition `index` of `partitions` for a search over `instrs` up to `max_size`, holding the empty
    /// circuit's representative when it owns its key.
    static PartitionTable make(uint32_t index, uint32_t partitions, Evaluator evaluator, std::vector<Instr32> instrs,
                               size_t max_size);

    /// Extends the representatives with positions in [lo, hi): evaluates every extension (on the pool when it
    /// has more than one thread) and returns the records for every partition, this one's batch left empty (it
    /// is kept here for `file`).
    std::vector<RecordBatch> extend(uint64_t lo, uint64_t hi);

    /// Files the records of the chunk: `received` holds the batches of the other partitions (in any order),
    /// this partition's own batch comes from `extend`. Returns the opening keys (parent position times the
    /// number of instructions, plus the extension index) of the circuits that opened a bucket and are to be
    /// extended at the next level, in increasing order.
    std::vector<uint64_t> file(std::span<const RecordView> received);

    /// The level positions of the circuits opened by the last `file`, in the same order.
    void set_positions(std::span<const uint64_t> positions);

    /// Ends the level: the circuits opened in it become the representatives to extend.
    void next_level();

    /// The classes of the buckets with more than one member, simplified and sorted.
    std::vector<ECC> classes() const;

    /// Bytes held by the buckets, the lists and the representatives.
    size_t memory_bytes() const;

private:
    RecordBatch own_batch_;
    /// Circuits opened by the chunks of the current level: (opening key or, once set, position; parent's
    /// position; list). `positioned_` of them have their positions.
    std::vector<Rep> opened_;
    size_t positioned_ = 0;
    size_t last_filed_ = 0;
    /// The lists this partition holds for the previous level's representatives (its own and the mirrors it
    /// made), by position; `prev_at_` walks it as the grandparents of the filed parents increase.
    std::vector<std::pair<uint64_t, InstrList>> prev_lists_;
    size_t prev_at_ = 0;
    /// The mirrors of other partitions' representatives made at the current level and used by a stored circuit.
    std::vector<std::pair<uint64_t, InstrList>> mirrors_;

    /// The list this partition holds for the previous level's circuit at `pos`, if any.
    std::optional<InstrList> grandparent_list(uint64_t pos);
};

/// The classes as 32-bit words: the class count, then per class its member count and per member the instruction
/// count, the instructions and the permutation.
std::vector<uint32_t> pack_classes(std::span<const ECC> classes);
/// The classes of `pack_classes`; malformed words fail "Malformed class list".
std::vector<ECC> unpack_classes(std::span<const uint32_t> words);
/// Merges class lists that are each sorted into one sorted list (ties keep the order of the lists).
std::vector<ECC> merge_classes(std::vector<std::vector<ECC>> lists);

}  // namespace tandrel
