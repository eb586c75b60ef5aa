// A hash map whose keys come with a 64-bit hash that the caller computed once (for identity circuits the stable
// `hash_value`): every entry keeps its hash beside the key, so lookups, insertions and growth never rehash a key,
// and full keys are compared only when the hashes agree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/panic.h"

namespace tandrel {

/// The value type of a `HashIndex` used as a set.
struct NoValue {};

/// Map from keys to values under caller-supplied 64-bit hashes (which must be equal for equal keys and should
/// be uniformly distributed). Different keys with equal hashes are kept apart. Entries are iterated in insertion
/// order. Not thread-safe for writers; any number of readers may share it while nobody inserts.
template <class K, class V = NoValue>
class HashIndex {
public:
    struct Entry {
        uint64_t hash;
        K key;
        [[no_unique_address]] V value;
    };

    /// The most entries an index can hold (entry indices are 32 bits wide, one value is the empty mark).
    static constexpr size_t MAX_ENTRIES = UINT32_MAX - 1;

    HashIndex() = default;
    HashIndex(const HashIndex& other) : entries_(other.entries_), mask_(other.mask_) {
        if (other.slots_) {
            slots_ = std::make_unique_for_overwrite<Slot[]>(mask_ + 1);
            std::copy(other.slots_.get(), other.slots_.get() + mask_ + 1, slots_.get());
        }
    }
    HashIndex& operator=(const HashIndex& other) {
        if (this != &other) *this = HashIndex(other);
        return *this;
    }
    HashIndex(HashIndex&&) noexcept = default;
    HashIndex& operator=(HashIndex&&) noexcept = default;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    /// The position of `key` (with hash `hash`) in insertion order, or -1.
    ptrdiff_t position(const K& key, uint64_t hash) const {
        if (!slots_) return -1;
        const uint32_t tag = tag_of(hash);
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.index == EMPTY) return -1;
            if (s.tag == tag) {
                const Entry& e = entries_[s.index];
                if (e.hash == hash && e.key == key) return ptrdiff_t(s.index);
            }
        }
    }
    bool contains(const K& key, uint64_t hash) const { return position(key, hash) >= 0; }
    const V* find(const K& key, uint64_t hash) const {
        const ptrdiff_t p = position(key, hash);
        return p < 0 ? nullptr : &entries_[size_t(p)].value;
    }

    /// Inserts `key` with the value built from `args` unless it is present. Returns the entry's position and
    /// whether it was inserted (a present entry is left unchanged).
    template <class... Args>
    std::pair<size_t, bool> try_emplace(K key, uint64_t hash, Args&&... args) {
        if (4 * (entries_.size() + 1) > 3 * capacity()) grow();
        const uint32_t tag = tag_of(hash);
        size_t i = hash & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.index == EMPTY) break;
            if (s.tag == tag) {
                const Entry& e = entries_[s.index];
                if (e.hash == hash && e.key == key) return {s.index, false};
            }
        }
        if (entries_.size() >= MAX_ENTRIES) [[unlikely]]
            panic("HashIndex is full: it holds 4294967294 entries");
        entries_.push_back(Entry{hash, std::move(key), V(std::forward<Args>(args)...)});
        slots_[i] = Slot{uint32_t(entries_.size() - 1), tag};
        return {entries_.size() - 1, true};
    }
    /// Inserts `key`, or replaces the value of a present key (keeping its place in the order).
    void insert_or_assign(K key, uint64_t hash, V value) {
        const size_t pos = try_emplace(std::move(key), hash).first;
        entries_[pos].value = std::move(value);
    }

    /// The entry at `pos` in insertion order.
    const Entry& entry(size_t pos) const { return entries_[pos]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    /// Takes the entries out (in insertion order), leaving the index empty.
    std::vector<Entry> take_entries() {
        slots_.reset();
        mask_ = 0;
        return std::exchange(entries_, {});
    }

    /// Room for `n` entries without growing.
    void reserve(size_t n) {
        entries_.reserve(n);
        while (4 * n > 3 * capacity()) grow();
    }

private:
    struct Slot {
        uint32_t index;
        uint32_t tag;
    };
    static constexpr uint32_t EMPTY = UINT32_MAX;

    // The home slot comes from the hash's low bits; the tag from its high bits, so that a probe rarely reads an
    // entry whose hash differs.
    static uint32_t tag_of(uint64_t hash) { return uint32_t(hash >> 32); }

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

    void grow() {
        const size_t cap = capacity() == 0 ? 16 : 2 * capacity();
        slots_ = std::make_unique_for_overwrite<Slot[]>(cap);
        std::fill(slots_.get(), slots_.get() + cap, Slot{EMPTY, 0});
        mask_ = cap - 1;
        for (size_t k = 0; k < entries_.size(); ++k) {
            size_t i = entries_[k].hash & mask_;
            while (slots_[i].index != EMPTY) i = (i + 1) & mask_;
            slots_[i] = Slot{uint32_t(k), tag_of(entries_[k].hash)};
        }
    }

    std::vector<Entry> entries_;
    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
};

}  // namespace tandrel
