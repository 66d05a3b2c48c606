// What the four routes through MMdnn share: the importer class, the proof that a framework is
// installed, the toolkit's bridge functions and the importer every route ends with.
#pragma once

#include "core/module_names.hpp"
#include "core/optimizer.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace qv {
namespace py = pybind11;

// Installation addresses named in the messages for a missing framework.
inline constexpr const char *kPytorchWheelIndex = "https://download.pytorch.org/whl/torch_stable.html";
inline constexpr const char *kPytorchInstallGuide = "https://pytorch.org/get-started/previous-versions/";
inline constexpr const char *kCaffeInstallPage = "http://caffe.berkeleyvision.org/installation.html";

// `MMdnnImporter` of the package's own `mmdnn_importer`, imported first on every route.
py::object mmdnn_importer_class();

// `import <module>`; an ImportError becomes one carrying `message`, with the first as its context.
py::object require_framework(const char *module, const std::string &message);

// Calls a function of the toolkit's utility module, the module's `utils` looked up now.
template <typename... Args>
py::object bridge(const char *function, Args &&...args) {
    return module_name("utils").attr(function)(std::forward<Args>(args)...);
}

// Converts a framework's model with `convert_to_mmdnn` and returns the prefix of the result.
py::object convert_to_mmdnn(const Optimizer &opt, const char *framework, const py::object &network,
                            const py::object &weights);

// Stores the importer of the MMdnn model named by `graph_prefix`, the last step of every route.
void store_mmdnn_importer(const Optimizer &opt, const py::object &importer_cls,
                          const py::object &graph_prefix, const py::object &user_ops);

// A framework whose getter names the model's two files, in the order the getter gives them.
struct FilePairFramework {
    const char *module;            // imported to prove the framework is installed
    std::string missing_message;   // of the ImportError when it is not
    const char *getter;            // utility function naming the two files
    bool weights_first;            // the getter's order; the conversion takes the network first
    const char *word;              // the framework word of the conversion
};

// The MXNet and Caffe routes: prove the framework, name its files, convert, store the importer.
void import_file_pair_model(Optimizer &opt, const FilePairFramework &framework,
                            const py::object &filename, const py::object &user_ops);

}  // namespace qv
