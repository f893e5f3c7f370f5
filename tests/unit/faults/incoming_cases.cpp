// The driver of the incoming rows of the fault table.

#include "tests/unit/faults/fault_matrix.hpp"

namespace tovrel::faults {

void FaultMatrix::run_incoming_case(const FaultCase& c) {
  GTEST_SKIP() << c.row->request << ": not driven yet";
}

}  // namespace tovrel::faults
