// A table that files each (key, value) pair under the key's stable 64-bit hash, its address, so that other
// records can refer to an entry by that address alone instead of holding a copy of its key. The proof tracker
// names identity circuits this way in its dependency lists.
//
// The address is the key's own `hash_value()` (SipHash-1-3 with zero keys over the key's hash byte stream), so it
// is the same in every process. Lookups by address are one probe and never compare keys; `insert` compares full
// keys and refuses two different keys that share an address.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/panic.h"
#include "core/u64_map.h"

namespace tandrel {

/// A key of a `HashTable64`: its `hash_value()` is its address, stable across processes.
template <class K>
concept Addressable = std::equality_comparable<K> && requires(const K& k) {
    { k.hash_value() } -> std::same_as<uint64_t>;
};

/// Map from keys to values under the keys' addresses; at most one pair per address, and a stored key's address
/// is the address it is stored under (except through `address_or`, which trusts its caller). The table owns its
/// pairs; references to them stay valid until the table is destroyed. Not synchronised.
template <Addressable K, class V>
class HashTable64 {
public:
    using Pair = std::pair<K, V>;

    /// The address of `key`.
    static uint64_t address_of(const K& key) { return key.hash_value(); }

    /// Number of pairs.
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    /// Files (key, value) under the key's address. A free address takes the pair and gives (address, nothing); an
    /// address holding an equal key gets the new key and value and gives (address, the previous value); an
    /// address holding a different key fails "Hash collision detected in HashTable64" and changes nothing.
    std::pair<uint64_t, std::optional<V>> insert(K key, V value) {
        const uint64_t addr = address_of(key);
        auto [stored, inserted] = map_.try_emplace(addr, std::move(key), std::move(value));
        if (inserted) return {addr, std::nullopt};
        // `try_emplace` left the stored pair alone and moved nothing out of `key` and `value`.
        if (!(stored->first == key)) panic("Hash collision detected in HashTable64");
        stored->first = std::move(key);
        std::optional<V> previous(std::exchange(stored->second, std::move(value)));
        return {addr, std::move(previous)};
    }

    /// The pair stored at `addr`, or null.
    const Pair* address(uint64_t addr) const { return map_.find(addr); }
    /// The pair stored at `addr` for changing its value in place (never its key), or null.
    Pair* address_mut(uint64_t addr) { return map_.find(addr); }

    /// The pair stored at `addr`; when the address is free, the pair (key, value) is stored there first. An
    /// occupied address keeps its pair, whatever `key` is: the caller vouches that `addr` is the address of `key`.
    Pair& address_or(uint64_t addr, K key, V value) {
        return *map_.try_emplace(addr, std::move(key), std::move(value)).first;
    }

    /// The pairs with their addresses, in insertion order.
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

private:
    U64Map<Pair> map_;
};

}  // namespace tandrel
