// What unpacking a tar archive shares between its steps: the refusal, member names as messages
// show them, reading the whole archive, and moving the unpacked members into place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <new>
#include <string>

namespace qv {
namespace py = pybind11;

// The refusal of an archive, raised before anything is written to its target.
[[noreturn]] void refuse_archive(const py::object &filename, const std::string &why);

// How many characters of a name messages show: a name from the archive, and the shorter cut of a
// name in a message that shows more than one (the archive's own path always among them), so that
// a message stays near 500 characters whatever the names.
inline constexpr std::size_t kShownLength = 200;
inline constexpr std::size_t kShownShort = 100;

// A name as messages show it: its repr, cut in its middle to about `most` characters with its
// length said, so that a hostile name cannot make a message huge.
std::string shown_name(const py::object &name, std::size_t most = kShownLength);

// A number from the archive as messages show it: one of a hostile size may have thousands of
// digits, of which the first and last few are shown, with how many there are.
std::string shown_count(const py::object &value);

// Raises `error` again naming `place` when it is an error of the file system (an OSError with an
// errno), as the user knows the place by that name: a path in the target or the archive, never a
// hidden staging name nor none at all. Any other error is raised as it is.
[[noreturn]] void raise_naming(py::error_already_set &error, const py::object &place);

// The archive opened by the module's `tarfile` (reading, compression detected), or None where the
// tar reader does not take the file for an archive; a file it fails on halfway is refused. Its
// headers are read through a TarInfo class of ours that bounds their cost: an extended header, a
// sparse map, and what members hold of them (each a copy of a global PAX header's records). A
// MemoryError while the reader opens it is passed on, for the caller to refuse once it is let go.
py::object open_archive(const py::object &filename);

// The archive's members, read once, with the whole file checked: a compressed stream to its end
// (its checksum, and nothing but further streams or NUL padding after it), then `vet` called on
// the members, then the tar stream after the last member, which must hold only end-of-archive
// blocks and padding. A failure of either is refused; an error of the file system (an OSError
// with an errno) passes unchanged.
py::list read_whole_archive(const py::object &tar, const py::object &filename,
                            const std::function<void(const py::list &)> &vet);

// Room the unpack keeps free while it reads, checks and unpacks an archive.
inline constexpr std::size_t kRoom = 8 << 20;

// Whether `bytes` more memory could be had now under the process's limits on its address space and
// data, where it has any (ulimit -v): tried with a mapping let go at once, no page touched. The
// unpack runs Python code (the tar reader's, its checks'), and CPython cannot always unwind a
// MemoryError raised there: it tries again for ever to allocate what unwinding takes. So the unpack
// refuses while room is left, before each header, each member checked and each member unpacked.
bool room_for(std::size_t bytes);

// Refuses the archive as having run the process out of memory while `doing` ("unpacking it"), after
// letting go of what the tar reader holds.
[[noreturn]] void refuse_out_of_memory(const py::object &tar, const py::object &filename,
                                       const std::string &doing);

// Runs `step`; running out of memory there (Python's MemoryError, or C++'s bad_alloc) refuses the
// archive as having run out of memory while `doing`.
template <typename Step>
void refusing_out_of_memory(const py::object &tar, const py::object &filename, const char *doing,
                            Step &&step) {
    try {
        step();
        return;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError)) {
            throw;
        }
    } catch (const std::bad_alloc &) {
    }
    // Refused once the error and what its frames held are let go.
    refuse_out_of_memory(tar, filename, doing);
}

// Refuses the archive when `error` is the tar reader's or its decompressor's failure on what the
// archive holds, met while unpacking (the file changed after it was checked); otherwise returns.
void refuse_reader_failure(const py::object &tar, const py::object &filename,
                           const py::error_already_set &error);

// Where the staging directory for `target` is made: beside it, on its file system.
py::object staging_home(const py::object &target);
// The length of the staging directory's name, which vetting counts in a written path.
inline constexpr std::size_t kStagingNameLength = 9;

// Extracts the vetted `members` into a new directory beside `target`, then moves each entry into
// `target`, keeping every entry it replaces aside until all moves have succeeded. A failure at any
// step puts back what was replaced, removes the staging directory and raises the step's OSError:
// the target is left exactly as it was.
void unpack_staged(const py::object &tar, const py::list &members, const py::object &target);

}  // namespace qv
