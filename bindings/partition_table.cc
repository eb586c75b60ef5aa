// tandrel._partition: the partitions of a search spread over several processes (tandrel.cluster drives them).
// Not public API. Records and classes cross the process boundary as NumPy arrays of packed words; the long
// calls release the interpreter lock, so that the process hosting a partition keeps serving its peers (and its
// scheduler's heartbeats) while it evaluates and files.
#include "search/partition_table.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "conventions.h"
#include "partition_table.h"

namespace tandrel::py {

namespace {
using PyPartition = Obj<PartitionTable>;

// Inputs must be one-dimensional, C-contiguous CPU arrays; `const T` also admits read-only
// buffers.
template <class T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using OutArray = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

/// A NumPy array that owns the vector's storage.
template <class T>
OutArray<T> to_numpy(std::vector<T> v) {
    // The vector is moved to the heap, and its data pointer and size are taken before ownership
    // passes to the capsule. The capsule deletes the vector when NumPy frees the array, so the
    // words are never copied.
    auto owned = std::make_unique<std::vector<T>>(std::move(v));
    T* data = owned->data();
    const size_t shape[1] = {owned->size()};
    nb::capsule owner(owned.release(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return OutArray<T>(data, 1, shape, owner);
}

/// The array's elements, in place when they are aligned for T (a buffer received from another process need not
/// be), else copied into `copy`.
template <class T>
std::span<const T> elements(const InArray<T>& a, std::vector<T>& copy) {
    const T* data = a.data();
    // For example, for a `uint64_t` buffer that starts at an address with remainder 4 modulo 8,
    // the check fails and the words are copied. The returned span may point into `copy`, which is
    // why each caller keeps its `copy` alive for as long as it uses the span.
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) return {data, a.shape(0)};
    copy.resize(a.shape(0));
    std::memcpy(copy.data(), static_cast<const void*>(data), a.shape(0) * sizeof(T));
    return copy;
}

std::vector<Instr32> instrs_from_words(const InArray<uint32_t>& words) {
    std::vector<uint32_t> copy;
    std::vector<Instr32> out;
    // Each word is reinterpreted bit for bit as an instruction, with no check of its gate or
    // qubits. generator_words produces words in the reverse direction.
    for (uint32_t w : elements(words, copy)) out.push_back(std::bit_cast<Instr32>(w));
    return out;
}
}  // namespace

void register_partition_module() {
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("tandrel._partition"));
    m.doc() = "Partitions of a search spread over several processes (driven by tandrel.cluster).";

    nb::class_<PyPartition>(m, "PartitionTable")
        .def(
            "__init__",
            [](PyPartition* self, U32 index, U32 partitions, U32 nqubits, U64 seed, const InArray<uint32_t>& instrs,
               Usize max_size) {
                // Refuses zero partitions and any index that is not below the count: index 3 of 3
                // fails, index 2 of 3 passes.
                if (partitions.v == 0 || index.v >= partitions.v)
                    throw nb::value_error("the partition index must be below the number of partitions");
                if (nqubits.v > Evaluator::MAX_QUBITS) throw nb::value_error("at most 8 qubits");
                Rng rng = Rng::from_seed(seed);
                // The object is constructed in place in the storage nanobind passes as `self`.
                new (self) PyPartition(PartitionTable::make(index, partitions, Evaluator::from_random(rng, nqubits),
                                                            instrs_from_words(instrs), max_size));
            },
            nb::arg("index"), nb::arg("partitions"), nb::arg("nqubits"), nb::arg("seed"), nb::arg("instrs"),
            nb::arg("max_size"),
            "Partition `index` of `partitions` of the search over the packed instructions `instrs`, with the "
            "evaluator of `seed`.")
        .def(
            "extend",
            [](PyPartition& self, U64 lo, U64 hi) {
                std::vector<RecordBatch> batches;
                {
                    // The write access is taken before the interpreter lock is released. At the
                    // end of the block the lock is reacquired first and the access is released
                    // after that, so Python objects are only touched with the lock held and the
                    // table is no longer being changed.
                    Write t(self);
                    nb::gil_scoped_release release;
                    batches = t->extend(lo, hi);
                }
                // Packed one at a time, so that a batch and its words are not held twice over all partitions.
                nb::list out;
                for (RecordBatch& b : batches) {
                    // A batch with no parents becomes None. Per the docstring, this covers this
                    // partition's own slot and partitions that receive nothing.
                    if (b.parents() == 0) {
                        out.append(nb::none());
                        continue;
                    }
                    std::vector<uint64_t> words = b.pack();
                    b = RecordBatch{};
                    out.append(to_numpy(std::move(words)));
                }
                return out;
            },
            nb::arg("lo"), nb::arg("hi"),
            "Extends the representatives at positions [lo, hi); the records for each partition (None for this "
            "one and for partitions that get none).")
        .def(
            "file",
            [](PyPartition& self, const std::vector<InArray<uint64_t>>& received) {
                // There is one copy buffer per received array, so every view's span stays valid.
                // The views are built while the lock is still held, because they read the NumPy
                // buffers.
                std::vector<std::vector<uint64_t>> copies(received.size());
                std::vector<RecordView> views;
                for (size_t k = 0; k < received.size(); ++k)
                    views.push_back(RecordView::unpack(elements(received[k], copies[k])));
                std::vector<uint64_t> keys;
                {
                    Write t(self);
                    nb::gil_scoped_release release;
                    // The filing runs without the interpreter lock, under the write access, over
                    // the views built above.
                    keys = t->file(views);
                }
                return to_numpy(std::move(keys));
            },
            nb::arg("received"),
            "Files this partition's records and the received ones in rank order; the opening keys of the circuits "
            "to extend next.")
        .def(
            "set_positions",
            [](PyPartition& self, const InArray<uint64_t>& positions) {
                std::vector<uint64_t> copy;
                // This runs with the interpreter lock held, and the write access lasts only for
                // this expression.
                Write(self)->set_positions(elements(positions, copy));
            },
            nb::arg("positions"))
        .def("next_level", [](PyPartition& self) { Write(self)->next_level(); })
        .def("classes",
             [](const PyPartition& self) {
                 // The classes are packed under read access with the interpreter lock released;
                 // the words reach Python only after the lock is back.
                 std::vector<uint32_t> words;
                 {
                     Read t(self);
                     nb::gil_scoped_release release;
                     words = pack_classes(t->classes());
                 }
                 return to_numpy(std::move(words));
             })
        .def("counters",
             [](const PyPartition& self) {
                 const SearchCounters& c = Read(self)->counters;
                 // The counters are returned to Python as a list of integers.
                 return std::vector<size_t>(c.begin(), c.end());
             })
        .def("info", [](const PyPartition& self) {
            // Every field is read under a single read access, so the values describe one state of
            // the table.
            Read t(self);
            nb::dict d;
            d["level"] = t->level;
            d["reps"] = t->reps.size();
            d["buckets"] = t->table.inner.size();
            d["triples"] = t->table.triple_count();
            d["live_cells"] = t->table.arena->live_cells();
            d["memory_bytes"] = t->memory_bytes();
            return d;
        });

    m.def("partition_of", [](U64 key, U32 partitions) {
        // Zero partitions are refused before partition_of is called.
        if (partitions.v == 0) throw nb::value_error("partitions must be at least 1");
        return partition_of(key, partitions);
    });
    m.def(
        "generator_words",
        [](const std::vector<Obj<Gate16>>& gates, Usize nqubits) {
            // The gates are copied out of their Python objects. The result is packed with the same
            // bit cast that instrs_from_words undoes, so these words can be passed as the `instrs`
            // of a PartitionTable.
            std::vector<Gate16> g;
            for (const auto& x : gates) g.push_back(*Read(x));
            std::vector<uint32_t> out;
            for (Instr32 i : generator_instrs(std::move(g), nqubits)) out.push_back(std::bit_cast<uint32_t>(i));
            return to_numpy(std::move(out));
        },
        "The generators' instructions as packed words.");
    m.def("gate_handle", [](const Obj<Gate16>& g) { return Read(g)->raw; });
    m.def(
        "merge_classes",
        [](Usize nqubits, const std::vector<InArray<uint32_t>>& lists) {
            std::vector<std::vector<ECC>> decoded;
            // Each list is unpacked into owning classes, so its temporary `copy` only needs to
            // live for one loop pass. The merge itself runs without the interpreter lock.
            for (const auto& l : lists) {
                std::vector<uint32_t> copy;
                decoded.push_back(unpack_classes(elements(l, copy)));
            }
            ECCs out;
            out.nqubits = nqubits;
            {
                nb::gil_scoped_release release;
                out.eccs = merge_classes(std::move(decoded));
            }
            return Obj<ECCs>(std::move(out));
        },
        nb::arg("nqubits"), nb::arg("lists"), "The sorted class lists of the partitions merged into one ECCs.");
    // Entering the module in sys.modules lets `import tandrel._partition` find it by name.
    nb::module_::import_("sys").attr("modules")["tandrel._partition"] = m;
}

}  // namespace tandrel::py
