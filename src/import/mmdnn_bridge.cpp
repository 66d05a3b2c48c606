/*
 * Helpers shared by the MMdnn routes. Each route imports the MMdnn importer class, proves its
 * framework importable, converts the model through the toolkit's utils module, and stores an
 * importer built from the converted prefix. import_file_pair_model runs these steps in that order
 * for frameworks whose model is split across two files.
 */
#include "import/mmdnn_bridge.hpp"

#include "core/unpack.hpp"
#include "import/conversion.hpp"
#include "import/import_names.hpp"

namespace qv {
using namespace pybind11::literals;

py::object mmdnn_importer_class() { return import_sibling("mmdnn_importer", "MMdnnImporter"); }

py::object require_framework(const char *module, const std::string &message) {
    try {
        return py::module_::import(module);
    } catch (const py::error_already_set &error) {
        // Any error other than ImportError, for instance one raised while the module runs, passes
        // through unchanged.
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        // Raised as inside an except block: the host records the first error as its context.
        {
            HandlingError handling(error);
            PyErr_SetString(PyExc_ImportError, message.c_str());
        }
        throw py::error_already_set();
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

void import_file_pair_model(Optimizer &opt, const FilePairFramework &framework,
                            const py::object &filename, const py::object &user_ops) {
    py::object importer_cls = mmdnn_importer_class();
    // The returned module is discarded: only the import's success matters here.
    require_framework(framework.module, framework.missing_message);
    // unpack_exact demands exactly two items; with weights_first true, a getter result (w, n)
    // gives n as the network and w as the weights.
    auto files = unpack_exact(bridge(framework.getter, filename), 2);
    const py::object &network = files[framework.weights_first ? 1 : 0];
    const py::object &weights = files[framework.weights_first ? 0 : 1];
    py::object graph_prefix = convert_to_mmdnn(opt, framework.word, network, weights);
    store_mmdnn_importer(opt, importer_cls, graph_prefix, user_ops);
}

}  // namespace qv
