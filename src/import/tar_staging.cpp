// Unpacking a vetted archive without touching its target until every member is written: extraction
// goes into a staging directory beside the target, then each entry is renamed into place.
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module_names.hpp"
#include "import/tar_archive.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Calls `visit` on each entry of the directory `dir`, as os.scandir gives them.
template <typename Visit>
void each_entry(const py::object &os, const py::object &dir, Visit &&visit) {
    py::object entries = os.attr("scandir")(dir);
    try {
        for (py::handle entry : entries) {
            visit(entry);
        }
    } catch (...) {
        entries.attr("close")();
        throw;
    }
    entries.attr("close")();
}

// Removes `root` and everything below it, one entry at a time: a tree as deep as an archive may
// make must not exhaust the interpreter's recursion.
void remove_tree(const py::object &os, const py::object &root) {
    std::vector<std::pair<py::object, bool>> stack{{root, false}};  // (directory, emptied)
    while (!stack.empty()) {
        py::object place = stack.back().first;
        if (stack.back().second) {
            os.attr("rmdir")(place);
            stack.pop_back();
            continue;
        }
        stack.back().second = true;
        each_entry(os, place, [&](py::handle entry) {
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                stack.emplace_back(entry.attr("path"), false);
            } else {
                os.attr("unlink")(entry.attr("path"));
            }
        });
    }
}

// Removes the empty directory `place` if it is there, as a step that failed may have left it.
void forget_directory(const py::object &os, const py::object &place) {
    try {
        os.attr("rmdir")(place);
    } catch (py::error_already_set &) {
    }
}

// A new directory in `home` that nobody else uses: mkdir refuses a name that exists, so a clash
// only means another try. The name is as short as the target's vetting assumes.
py::object fresh_directory(const py::object &os, const py::object &home) {
    py::object token = py::module_::import("secrets").attr("token_hex");
    for (int attempt = 0;; ++attempt) {
        py::object place = os.attr("path").attr("join")(home, py::str(".") + token(4));
        try {
            os.attr("mkdir")(place);
            return place;
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_FileExistsError)) {
                // An interrupt may come after mkdir made the directory; an empty one is ours.
                forget_directory(os, place);
                throw;
            }
            if (attempt == 99) {
                throw;
            }
        }
    }
}

// Raises `error` again naming `place` (where the member would have gone in the target) when it is
// the file system's error, as the user knows the place by that name, not by the staging one.
[[noreturn]] void raise_at(py::error_already_set &error, const py::object &place) {
    py::object value = error.value();
    if (error.matches(PyExc_OSError) && !value.attr("errno").is_none()) {
        py::object named;
        try {
            named = py::type::of(value)(value.attr("errno"), value.attr("strerror"), place);
        } catch (py::error_already_set &) {
            throw error;
        }
        raise_error(named);
    }
    throw error;
}

// Renames `from` to `to`; the file system's error names `place` in the target, not the hidden
// staging or set-aside directory.
void rename_naming(const py::object &os, const py::object &from, const py::object &to,
                   const py::object &place) {
    try {
        os.attr("rename")(from, to);
    } catch (py::error_already_set &error) {
        raise_at(error, place);
    }
}

// Extracts the members into `staged` as extractall does: files as plain data, and directories'
// modes and times set last, deepest first, so that writing into them changes neither.
void extract(const py::object &tar, const py::list &members, const py::object &staged,
             const py::object &target, const py::object &join) {
    py::object one = tar.attr("extract");
    py::list dirs;
    auto write = [&](const py::handle &member, bool attributes) {
        try {
            one(member, staged, py::arg("set_attrs") = attributes, py::arg("filter") = "data");
        } catch (py::error_already_set &error) {
            raise_at(error, join(target, member.attr("name")));
        }
    };
    for (py::handle member : members) {
        bool dir = py::bool_(member.attr("isdir")());
        if (dir) {
            dirs.append(member);
        }
        write(member, !dir);
    }
    py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
    for (py::handle dir : py::module_::import("builtins")
                              .attr("sorted")(dirs, py::arg("key") = by_name,
                                              py::arg("reverse") = true)) {
        write(dir, true);
    }
}

// One entry renamed into the target, with the place where the entry it replaced waits until every
// move has succeeded. Both are noted before the renames, which undo reads from the file system: an
// interrupt may come after a rename was done but before it returned.
struct Move {
    py::object from;
    py::object to;
    py::object kept = py::none();
};

class Mover {
public:
    Mover(py::object os, py::object home) : os_(std::move(os)), home_(std::move(home)) {}

    // Moves what lies below `staged` into the existing directory `target`: a directory whose place
    // holds a directory (or a link to one, which stays) merges into it entry by entry; any other
    // entry is renamed in whole, replacing as an entry what stands at its place.
    void merge(const py::object &staged, const py::object &target) {
        py::object path = os_.attr("path");
        py::object join = path.attr("join");
        std::vector<std::pair<py::object, bool>> pending;  // (name below both, a directory)
        list(staged, py::str(""), pending);
        while (!pending.empty()) {
            auto [name, dir] = std::move(pending.back());
            pending.pop_back();
            py::object from = join(staged, name);
            py::object to = join(target, name);
            if (dir && py::bool_(path.attr("isdir")(to))) {
                list(from, name, pending);
                continue;
            }
            bool replaces = py::bool_(path.attr("lexists")(to));
            py::object kept = replaces ? join(aside(), py::str(py::int_(moves_.size() + 1)))
                                       : py::object(py::none());
            moves_.push_back({from, to, kept});
            if (replaces) {
                rename_naming(os_, to, kept, to);
            }
            rename_naming(os_, from, to, to);
        }
    }

    // Puts every replaced entry back, last move first, as far as each move got; false when one
    // could not be put back, so that the directory holding it is kept. A second pass retries what
    // an interrupt stopped: a step that is done is not done again.
    bool undo() {
        py::object lexists = os_.attr("path").attr("lexists");
        auto done = [&lexists](const py::object &place) {
            return py::bool_(lexists(place)).cast<bool>();
        };
        bool whole = true;
        for (int pass = 0; pass < 2; ++pass) {
            whole = true;
            for (auto step = moves_.rbegin(); step != moves_.rend(); ++step) {
                try {
                    if (!done(step->from) && done(step->to)) {
                        os_.attr("rename")(step->to, step->from);
                    }
                    if (!step->kept.is_none() && done(step->kept)) {
                        os_.attr("rename")(step->kept, step->to);
                    }
                } catch (...) {
                    whole = false;
                }
            }
            if (whole) {
                break;
            }
        }
        return whole;
    }

    // The directory that holds the replaced entries, or None before the first one.
    const py::object &kept_in() const { return aside_; }

    // Removes the directory that held the replaced entries, if one was made.
    void clear() {
        if (!aside_.is_none()) {
            remove_tree(os_, aside_);
        }
    }

private:
    // Adds the entries of the staged directory `dir` (`name` below the staged root) to `pending`;
    // the staging directory holds no links, so what scandir says of a directory holds.
    void list(const py::object &dir, const py::object &name,
              std::vector<std::pair<py::object, bool>> &pending) {
        py::object join = os_.attr("path").attr("join");
        each_entry(os_, dir, [&](py::handle entry) {
            py::object child = entry.attr("name");
            pending.emplace_back(name.equal(py::str("")) ? child : join(name, child),
                                 py::bool_(entry.attr("is_dir")()));
        });
    }

    py::object aside() {
        if (aside_.is_none()) {
            aside_ = fresh_directory(os_, home_);
        }
        return aside_;
    }

    py::object os_;
    py::object home_;
    py::object aside_ = py::none();
    std::vector<Move> moves_;
};

// Renames the staged directory to the target that does not exist yet, making the directories above
// it first; on failure, or an interrupt after a step was done, the target goes back to staging and
// the directories made are removed again.
void place_whole(const py::object &os, const py::object &staged, const py::object &target) {
    py::object path = os.attr("path");
    std::vector<py::object> missing;  // deepest first
    for (py::object place = path.attr("dirname")(target);
         !place.equal(py::str("")) && !py::bool_(path.attr("lexists")(place));
         place = path.attr("dirname")(place)) {
        missing.push_back(place);
    }
    std::vector<py::object> made;
    try {
        for (auto place = missing.rbegin(); place != missing.rend(); ++place) {
            made.push_back(*place);
            os.attr("mkdir")(*place);
        }
        rename_naming(os, staged, target, target);
    } catch (py::error_already_set &) {
        try {
            py::object lexists = path.attr("lexists");
            if (!py::bool_(lexists(staged)) && py::bool_(lexists(target))) {
                os.attr("rename")(target, staged);
            }
        } catch (py::error_already_set &) {
        }
        for (auto place = made.rbegin(); place != made.rend(); ++place) {
            forget_directory(os, *place);
        }
        throw;
    }
}

// Runs `step` of the tidying after a whole unpack. An OSError is reported, not raised, so that the
// caller does not take the unpacking for failed; an interrupt lets the step run once more and is
// raised after the tidying, so that it leaves nothing behind.
template <typename Step>
void tidy(const py::object &target, std::unique_ptr<py::error_already_set> &interrupt,
          Step &&step) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            step();
            return;
        } catch (py::error_already_set &error) {
            if (error.matches(PyExc_OSError)) {
                print_line(py::str("WARNING: unpacked into {}, but a staging directory beside it "
                                   "could not be removed: {}")
                               .format(target, error.value()));
                return;
            }
            if (!interrupt) {
                interrupt = std::make_unique<py::error_already_set>(std::move(error));
            }
        }
    }
}

}  // namespace

py::object staging_home(const py::object &target) {
    py::object path = module_name("os").attr("path");
    if (py::bool_(path.attr("islink")(target))) {
        return path.attr("dirname")(path.attr("realpath")(target));
    }
    py::object place = path.attr("dirname")(target);
    if (!py::bool_(path.attr("lexists")(target))) {
        // The target and the directories above it that are missing are made at the end.
        while (!place.equal(py::str("")) && !py::bool_(path.attr("isdir")(place))) {
            py::object parent = path.attr("dirname")(place);
            if (parent.equal(place)) {
                break;
            }
            place = parent;
        }
    }
    return place.equal(py::str("")) ? py::str(".") : place;
}

void unpack_staged(const py::object &tar, const py::list &members, const py::object &target) {
    py::object os = module_name("os");
    bool exists = py::bool_(os.attr("path").attr("lexists")(target));
    py::object home = staging_home(target);
    // Made with the mode any new directory gets, as it may become the target itself.
    py::object staged = fresh_directory(os, home);
    Mover mover(os, home);
    try {
        extract(tar, members, staged, target, os.attr("path").attr("join"));
        if (exists) {
            mover.merge(staged, target);
        } else {
            place_whole(os, staged, target);
        }
    } catch (...) {
        // The staging directory holds only what came from the archive; what could not be put back
        // stays in the directory of set-aside entries rather than be lost.
        bool whole = mover.undo();
        try {
            if (whole) {
                mover.clear();
            } else {
                print_line(py::str("WARNING: unpacking into {} failed and not every entry it "
                                   "replaced could be put back; those are kept in {}")
                               .format(target, mover.kept_in()));
            }
            if (py::bool_(os.attr("path").attr("lexists")(staged))) {
                remove_tree(os, staged);
            }
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // The target is whole by now.
    std::unique_ptr<py::error_already_set> interrupt;
    if (exists) {
        tidy(target, interrupt, [&] { remove_tree(os, staged); });
    }
    tidy(target, interrupt, [&] { mover.clear(); });
    if (interrupt) {
        throw std::move(*interrupt);
    }
}

}  // namespace qv
