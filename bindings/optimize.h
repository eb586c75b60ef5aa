// The private module tandrel._optimize: OpenQASM reading and writing and the rule-based optimiser, called by the
// Python package (tandrel.optimizer).
#pragma once

namespace tandrel::py {

/// Creates the module `tandrel._optimize` and places it in sys.modules.
void register_optimize_module();

}  // namespace tandrel::py
