// The private module tandrel._partition (partition_table.cc).
#pragma once

namespace tandrel::py {

/// Creates the module `tandrel._partition` and places it in sys.modules.
void register_partition_module();

}  // namespace tandrel::py
