#include "bindings.h"

namespace kova::python {

void bindVirtualCamera(py::module_& m) {
    py::module_ sub = m.def_submodule("virtual", "Virtual kova310/kova320 camera for running without hardware.");
    // Lets `import kova_tofcam_native.virtual` find it without a package on disk.
    py::module_::import("sys").attr("modules")["kova_tofcam_native.virtual"] = sub;
}

}  // namespace kova::python
