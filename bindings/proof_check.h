// The private module tandrel._proofs: the check of a proofs file, which `tandrel verify --proofs` calls.
#pragma once

namespace tandrel::py {

/// Creates the module `tandrel._proofs` and places it in sys.modules.
void register_proofs_module();

}  // namespace tandrel::py
