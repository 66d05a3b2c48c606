/*
 * Wraps os.stat and os.lstat so that only the errors meaning "nothing there" become None, and
 * builds the existence and kind predicates on that status. resolved_path walks an absolute path
 * one component at a time with lstat, splicing each link's target back into the components still
 * to walk.
 */
#include "import/files.hpp"

#include "core/module_names.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace qv {
namespace {

// Links followed while one path is resolved before it counts as a loop, as the kernel counts.
constexpr int kMostLinks = 40;

}  // namespace

// None maps to 0, which equals none of S_IFDIR, S_IFREG or S_IFLNK, so each predicate below reads
// a missing entry as false.
unsigned kind(const py::object &status) {
    return status.is_none() ? 0 : status.attr("st_mode").cast<unsigned>() & S_IFMT;
}

int error_number(const py::error_already_set &error) {
    if (!error.matches(PyExc_OSError)) {
        return 0;
    }
    // An OSError raised without an errno carries None here, which is reported as 0 and so is never
    // taken for ENOENT.
    py::object number = error.value().attr("errno");
    return number.is_none() ? 0 : number.cast<int>();
}

py::object file_status(const py::object &path, bool follow) {
    py::object os = module_name("os");
    try {
        return os.attr(follow ? "stat" : "lstat")(path);
    } catch (py::error_already_set &error) {
        int number = error_number(error);
        // ELOOP counts as "not there" only when links are followed; with lstat it is raised.
        if (number == ENOENT || number == ENOTDIR || (follow && number == ELOOP)) {
            return py::none();
        }
        throw;
    }
}

bool entry_exists(const py::object &path) { return !file_status(path, false).is_none(); }
bool path_exists(const py::object &path) { return !file_status(path, true).is_none(); }
bool is_directory(const py::object &path) { return kind(file_status(path, true)) == S_IFDIR; }
bool is_regular_file(const py::object &path) { return kind(file_status(path, true)) == S_IFREG; }
bool is_link(const py::object &path) { return kind(file_status(path, false)) == S_IFLNK; }

py::object resolved_path(const py::object &path) {
    py::object os = module_name("os");
    py::str root("/"), dot("."), up(".."), empty(""), separator("/");
    // The components still to walk, the next one last.
    std::vector<py::object> rest;
    auto push = [&](const py::object &text) {
        py::list parts = text.attr("split")(separator);
        // Parts are pushed in reverse so the first one sits at the back and is popped first. For
        // example, "/a/b" pushes "b", "a", "" and the leading "" is then skipped.
        for (std::size_t i = py::len(parts); i-- > 0;) {
            rest.push_back(parts[i]);
        }
    };
    push(os.attr("path").attr("abspath")(path));
    // The path resolved so far, joined as text: "/" + a + "/" + b; "" stands for the root.
    py::object done = empty;
    bool walking = true;  // false once a part is missing: the rest is taken as written
    int links = 0;
    while (!rest.empty()) {
        py::object part = std::move(rest.back());
        rest.pop_back();
        if (part.equal(empty) || part.equal(dot)) {
            continue;
        }
        if (part.equal(up)) {
            // rpartition drops the last component as text: "/a/b" becomes "/a", "/a" becomes "",
            // and "" stays "", so ".." never climbs above the root.
            done = done.attr("rpartition")(separator)[py::int_(0)];
            continue;
        }
        py::object next = done + separator + part;
        if (walking) {
            py::object status = file_status(next, false);
            if (status.is_none()) {
                walking = false;
            } else if (kind(status) == S_IFLNK) {
                // Past the limit, the link is appended as plain text and no later component is
                // looked up.
                if (++links > kMostLinks) {
                    walking = false;
                } else {
                    py::object destination = os.attr("readlink")(next);
                    if (py::bool_(destination.attr("startswith")(root))) {
                        done = empty;
                    }
                    push(destination);
                    // done is still the link's parent, so a relative target resolves against it;
                    // an absolute target has just reset it to the root.
                    continue;
                }
            }
        }
        done = next;
    }
    return done.equal(empty) ? py::object(root) : done;
}

}  // namespace qv
