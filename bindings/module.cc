// Module entry: creates the extension module `tandrel` and registers its classes in their fixed order.
#include <nanobind/nanobind.h>

#include "classes.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "conventions.h"
#include "exact.h"
#include "optimize.h"
#include "partition_table.h"
#include "probe/probe.h"
#include "proof_check.h"

namespace nb = nanobind;
using namespace tandrel::py;

namespace {

/// One registration slot: the class's Python name and its two binding phases.
struct ClassSlot {
    const char* name;
    void (*declare)(nb::module_&);
    void (*define)();
};

// The registration order of the module's classes:
//  1 Argument, 2 Instruction, 3 Gate, 4 Instr, 5 StateVec, 6 ECC, 7 ECCs, 8 RawECCs, 9 Evaluator, 10 Circ,
//  11 IdentityCirc, 12 IdentityProver, 13 Proof.
const ClassSlot CLASS_SLOTS[] = {
    {"Argument", declare_argument, define_argument},
    {"Instruction", declare_instruction, define_instruction},
    {"Gate", declare_gate, define_gate},
    {"Instr", declare_instr, define_instr},
    {"StateVec", declare_state_vec, define_state_vec},
    {"ECC", declare_ecc, define_ecc},
    {"ECCs", declare_eccs, define_eccs},
    {"RawECCs", declare_raw_eccs, define_raw_eccs},
    {"Evaluator", declare_evaluator, define_evaluator},
    {"Circ", declare_circ, define_circ},
    {"IdentityCirc", declare_identity_circ, define_identity_circ},
    {"IdentityProver", declare_identity_prover, define_identity_prover},
    {"Proof", declare_proof, define_proof},
};

}  // namespace

NB_MODULE(tandrel, m) {
    m.doc() =
        "Extension module entry point of tandrel.\n\n"
        "Its classes are re-exported and wrapped by the Python package `python/tandrel/__init__`, which lies "
        "outside this module.";
    register_exceptions();
    // Long loops of the core poll this, so that Ctrl-C stops them (they run with the interpreter lock held).
    tandrel::set_interrupt_poll([] {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    });
    for (const ClassSlot& slot : CLASS_SLOTS) slot.declare(m);
    for (const ClassSlot& slot : CLASS_SLOTS) slot.define();
    nb::handle state_vec = m.attr("StateVec");
    tandrel::probe::register_probe_module();
    register_exact_module();
    register_proofs_module();
    register_optimize_module();
    register_partition_module();
    // The thread bound of the parallel sections, for the whole process (in the runtime module, which holds what
    // is not a class).
    nb::module_ runtime = nb::module_::import_("tandrel._runtime");
    runtime.def(
        "set_threads",
        [](int64_t n) {
            if (n < 0 || n > tandrel::MAX_POOL_THREADS)
                throw nb::value_error(("the number of threads must be between 1 and " +
                                       std::to_string(tandrel::MAX_POOL_THREADS) + ", or 0 for the default; got " +
                                       std::to_string(n))
                                          .c_str());
            tandrel::set_pool_threads(int(n));
        },
        nb::arg("n"),
        "Bounds the threads of the parallel sections that start from now on, in the whole process; 0 restores the "
        "default (OMP_NUM_THREADS when set, else one thread per processor).");
    runtime.def(
        "get_threads", [] { return tandrel::pool_threads(); },
        "The number of threads the parallel sections use (see set_threads).");
    install_text_signatures(state_vec.attr("__dict__")["clone"], state_vec.attr("__dict__")["random"]);
}
