// Archive handling: a SavedModel packed in a tar archive is unpacked before the route choice.
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/import_names.hpp"

namespace qv {

py::object clean_filename(Optimizer &, py::object filename) {
    // Only an existing regular file that the tar reader accepts is unpacked; `os` and `tarfile`
    // are the module's names, looked up now.
    if (!PyUnicode_CheckExact(filename.ptr())) {
        return filename;
    }
    py::object path = module_name("os").attr("path");
    if (!py::bool_(path.attr("exists")(filename)) || !py::bool_(path.attr("isfile")(filename)) ||
        !py::bool_(module_name("tarfile").attr("is_tarfile")(filename))) {
        return filename;
    }
    route_unbuilt("unpacking a tar archive");
}

}  // namespace qv
