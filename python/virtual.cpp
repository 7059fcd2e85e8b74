#include "bindings.h"

namespace kova::python {

void bindVirtualCamera(py::module_&) {}

}  // namespace kova::python
