// The private module tandrel._exact: the exact equivalence check the Python checker calls.
#pragma once

namespace tandrel::py {

/// Creates the module `tandrel._exact` and places it in sys.modules.
void register_exact_module();

}  // namespace tandrel::py
