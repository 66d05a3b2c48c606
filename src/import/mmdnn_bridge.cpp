#include "import/mmdnn_bridge.hpp"

#include "import/import_names.hpp"

namespace qv {
using namespace pybind11::literals;

py::object mmdnn_importer_class() { return import_sibling("mmdnn_importer", "MMdnnImporter"); }

py::object require_framework(const char *module, const std::string &message) {
    try {
        return py::module_::import(module);
    } catch (const py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        raise_while_handling(error, PyExc_ImportError, message);
    }
}

py::object convert_to_mmdnn(const Optimizer &opt, const char *framework, const py::object &network,
                            const py::object &weights) {
    return bridge("convert_to_mmdnn", opt.option("default_shape"), framework, network, weights);
}

void store_mmdnn_importer(const Optimizer &opt, const py::object &importer_cls,
                          const py::object &graph_prefix, const py::object &user_ops) {
    set_importer(opt.self(), importer_cls(graph_prefix, "default_shape"_a = opt.option("default_shape"),
                                          "user_ops"_a = user_ops));
}

}  // namespace qv
