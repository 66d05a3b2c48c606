// Archive handling: a SavedModel packed in a tar archive is unpacked before the route choice.
#include "core/console.hpp"
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/import_names.hpp"

#include <string>

namespace qv {
namespace {

// Why a member may not be unpacked, or nullptr when it may: only regular files and directories
// that land inside the target, so an archive cannot plant links or devices or write elsewhere.
const char *refusal(const py::object &member, const py::object &target, const py::object &root) {
    py::object path = module_name("os").attr("path");
    auto is = [&member](const char *test) { return py::bool_(member.attr(test)()); };
    if (!is("isreg") && !is("isdir")) {
        if (is("issym")) {
            return "is a symbolic link";
        }
        if (is("islnk")) {
            return "is a hard link";
        }
        if (is("ischr") || is("isblk")) {
            return "is a device file";
        }
        return "is neither a regular file nor a directory";
    }
    py::object name = member.attr("name");
    if (py::bool_(path.attr("isabs")(name))) {
        return "has an absolute name";
    }
    if (name.attr("split")("/").contains(py::str(".."))) {
        return "steps out of the target with '..'";
    }
    // A directory already at the target may hold links of its own.
    py::object full = path.attr("realpath")(path.attr("join")(target, name));
    if (!path.attr("commonpath")(py::make_tuple(root, full)).equal(root)) {
        return "resolves outside the target directory";
    }
    return nullptr;
}

// Every member is checked before the first one is written.
void vet_members(const py::object &tar, const py::object &filename, const py::object &target) {
    py::object root = module_name("os").attr("path").attr("realpath")(target);
    for (py::handle member : tar.attr("getmembers")()) {
        py::object entry = py::reinterpret_borrow<py::object>(member);
        if (const char *why = refusal(entry, target, root)) {
            std::string message = "Refusing to unpack tar archive " +
                                  py::repr(filename).cast<std::string>() + ": member " +
                                  py::repr(entry.attr("name")).cast<std::string>() + " " + why +
                                  "; nothing was extracted";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
    }
}

// The target must be a directory of the archive's own: a name that is all suffix (".tar",
// "models/.tar.gz") or ends in "." or ".." would unpack over the directory that holds it.
void check_target(const py::object &filename, const py::object &target) {
    py::object last = target.attr("rsplit")("/", 1)[py::int_(-1)];
    std::string name = last.cast<std::string>();
    if (name.empty() || name == "." || name == "..") {
        std::string message = "Refusing to unpack tar archive " +
                              py::repr(filename).cast<std::string>() +
                              ": its name leaves no directory of its own to unpack into (target " +
                              py::repr(target).cast<std::string>() + "); nothing was extracted";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

bool exists(const py::object &path) {
    return py::bool_(module_name("os").attr("path").attr("exists")(path));
}

}  // namespace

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
    py::object archive = module_name("tarfile").attr("open")(filename);
    py::object target = with_context(archive, [&filename](const py::object &tar) {
        // Suffixes go wherever they stand, ".tar.gz" before ".tar" so that no ".gz" is left over.
        py::object dir = filename;
        for (const char *suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
            dir = dir.attr("replace")(suffix, "");
        }
        check_target(filename, dir);
        print_line(py::str("EXTRACTING TAR FILE TO -> ") + dir);
        vet_members(tar, filename, dir);
        // The data filter writes members as plain files: no owner or group from the archive, no
        // setuid, setgid, sticky or group/other write bits.
        tar.attr("extractall")(dir, py::arg("filter") = "data");
        return dir;
    });
    // The SavedModel lies in the unpacked directory itself or in the fixed place below it.
    if (!exists(target + py::str("/saved_model.pb"))) {
        target = target + py::str("/") + target + py::str("/saved_model");
    }
    if (!exists(target + py::str("/saved_model.pb"))) {
        PyErr_SetString(PyExc_ValueError,
                        "Unable to located 'saved_model.pb' file within the provided tarfile. "
                        "Please manually unzip and convert using the directory that contains "
                        "'saved_model.pb'");
        throw py::error_already_set();
    }
    return target;
}

}  // namespace qv
