// Questions put to the file system while an archive is unpacked. Unlike os.path's own, which
// answer "no" on any error, a question only reads a missing entry as "not there": any other
// failure (EIO, EACCES, ENOMEM) is raised, so that it can never pass for an answer.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// os.lstat(path) (`follow` false) or os.stat(path), through the module's `os`; None where
// nothing is there: a missing entry, a component that is no directory, or, when links are
// followed, a link that leads nowhere.
py::object file_status(const py::object &path, bool follow);

// The kind of entry a status from file_status names (S_IFDIR, S_IFREG, S_IFLNK), or 0 for None.
unsigned kind(const py::object &status);

bool entry_exists(const py::object &path);  // os.path.lexists
bool path_exists(const py::object &path);   // os.path.exists
bool is_directory(const py::object &path);  // os.path.isdir
bool is_regular_file(const py::object &path);  // os.path.isfile
bool is_link(const py::object &path);       // os.path.islink

// As os.path.realpath: the absolute path with every link followed, where the part of the path
// that is missing (or a link loop) is kept as written.
py::object resolved_path(const py::object &path);

// The errno of an OSError raised by the file system, or 0 for any other error.
int error_number(const py::error_already_set &error);

}  // namespace qv
