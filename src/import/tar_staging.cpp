// Unpacking a vetted archive without touching its target until every member is written: extraction
// goes into a staging directory beside the target, then each entry is renamed into place, or,
// where the rename would cross file systems, copied beside its place and renamed there.
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module_names.hpp"
#include "import/files.hpp"
#include "import/tar_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Tries for a fresh name before giving up: a clash only means another try.
constexpr int kNameTries = 100;
// Entries of the archive's left at their own places in the target that a warning names before it
// counts the rest: the user finds them there. Hidden ones, which the user would not, are all named.
constexpr std::size_t kNamesListed = 5;

// Runs `step`, raising an error of the file system it meets again naming `place`, where the member
// goes in the target (see raise_naming); with `place` None the error passes as it is.
template <typename Step>
auto naming(const py::object &place, Step &&step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set &error) {
        if (place.is_none()) {
            throw;
        }
        raise_naming(error, place);
    }
}

// Calls `visit` on each entry of the directory `dir`, as os.scandir gives them, once all are
// listed; an error of listing them names `place` (see naming), one of `visit` passes as it is.
template <typename Visit>
void each_entry(const py::object &os, const py::object &dir, const py::object &place,
                Visit &&visit) {
    std::vector<py::object> found;
    naming(place, [&] {
        py::object entries = os.attr("scandir")(dir);
        try {
            for (py::handle entry : entries) {
                found.push_back(py::reinterpret_borrow<py::object>(entry));
            }
        } catch (...) {
            entries.attr("close")();
            throw;
        }
        entries.attr("close")();
    });
    for (const py::object &entry : found) {
        visit(entry);
    }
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
        each_entry(os, place, py::none(), [&](py::handle entry) {
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                stack.emplace_back(entry.attr("path"), false);
            } else {
                os.attr("unlink")(entry.attr("path"));
            }
        });
    }
}

// Removes whatever stands at `place`, a directory with all it holds; nothing when nothing is there.
void remove_entry(const py::object &os, const py::object &place) {
    unsigned found = kind(file_status(place, false));
    if (found == S_IFDIR) {
        remove_tree(os, place);
    } else if (found != 0) {
        os.attr("unlink")(place);
    }
}

// A new entry in `home` that nobody else uses, made by `make` (mkdir, or an exclusive open), which
// refuses a name that exists. `noted` holds the name before it is made, so that an undo finds what
// an interrupt left. No name is taken that an entry in `avoid` (None, or the staged counterpart of
// `home`, whose entries move there) has. An error names `place`, and leaves nothing made.
template <typename Make>
void fresh_entry(const py::object &os, const py::object &home, const py::object &avoid,
                 const py::object &place, py::object &noted, Make &&make) {
    py::object token = py::module_::import("secrets").attr("token_hex");
    py::object join = os.attr("path").attr("join");
    for (int attempt = 0;; ++attempt) {
        py::object name = py::str(".") + token(4);
        if (!avoid.is_none() && naming(place, [&] { return entry_exists(join(avoid, name)); }) &&
            attempt < kNameTries - 1) {
            continue;
        }
        noted = join(home, name);
        try {
            make(noted);
            return;
        } catch (py::error_already_set &error) {
            bool clash = error.matches(PyExc_FileExistsError);
            if (!clash) {
                // Only ours can stand there: an interrupt may come after it was made.
                try {
                    remove_entry(os, noted);
                } catch (py::error_already_set &) {
                }
            }
            noted = py::none();
            if (!clash || attempt == kNameTries - 1) {
                raise_naming(error, place);
            }
        }
    }
}

// Runs `apply`, which gives an entry a mode or a time. As with the tar reader at its default error
// level, a file system that refuses one (FAT takes no modes) leaves the data written, and goes on.
template <typename Apply>
void leniently(Apply &&apply) {
    try {
        apply();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
    }
}

// Gives `to` the mode and times of the staged entry `from`.
void copy_attributes(const py::object &os, const py::object &from, const py::object &to) {
    py::object status = os.attr("lstat")(from);
    leniently([&] { os.attr("chmod")(to, status.attr("st_mode").cast<long>() & 07777); });
    leniently([&] {
        os.attr("utime")(to, py::arg("ns") = py::make_tuple(status.attr("st_atime_ns"),
                                                              status.attr("st_mtime_ns")));
    });
}

// A file descriptor from os.open, closed when it goes. `close` closes it and raises what the close
// meets, as a file written over a network may only fail there.
struct Descriptor {
    py::object os;
    py::object fd;
    ~Descriptor() {
        if (!fd.is_none()) {
            try {
                os.attr("close")(fd);
            } catch (py::error_already_set &) {
            }
        }
    }
    void close() { os.attr("close")(std::exchange(fd, py::none())); }
};

// Bytes read and written at a time while a file is copied.
constexpr long long kCopyChunk = 1 << 20;

// Copies the bytes from `begin` to `end` of `source` to the same offsets of `copy`; returns where
// it stopped, short of `end` where the file ends sooner.
long long copy_range(const py::object &os, const py::object &source, const py::object &copy,
                     long long begin, long long end) {
    py::object set = os.attr("SEEK_SET");
    os.attr("lseek")(source, begin, set);
    os.attr("lseek")(copy, begin, set);
    while (begin < end) {
        py::bytes data = os.attr("read")(source, std::min(kCopyChunk, end - begin));
        long long size = static_cast<long long>(py::len(data));
        if (size == 0) {
            break;
        }
        for (py::object rest = data; py::len(rest) > 0;) {
            py::object written = os.attr("write")(copy, rest);
            rest = rest[py::slice(written.cast<py::ssize_t>(), py::len(rest), 1)];
        }
        begin += size;
    }
    return begin;
}

// Copies the data of the regular file `from` to the new file `to`, range of data by range of data
// where the system tells them apart (SEEK_DATA, SEEK_HOLE), else whole: the holes of a sparse file
// stay holes, so that a small archive cannot fill the file system it is copied to.
void copy_data(const py::object &os, const py::object &from, const py::object &to) {
    Descriptor source{os, os.attr("open")(from, os.attr("O_RDONLY"))};
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC");
    Descriptor copy{os, os.attr("open")(to, flags, 0600)};
    long long size = os.attr("fstat")(source.fd).attr("st_size").cast<long long>();
    bool seeking = py::hasattr(os, "SEEK_DATA") && py::hasattr(os, "SEEK_HOLE");
    for (long long done = 0; done < size;) {
        long long data = done, hole = size;
        if (seeking) {
            try {
                data = os.attr("lseek")(source.fd, done, os.attr("SEEK_DATA")).cast<long long>();
                hole = os.attr("lseek")(source.fd, data, os.attr("SEEK_HOLE")).cast<long long>();
            } catch (py::error_already_set &error) {
                int number = error_number(error);
                if (number == ENXIO) {
                    break;  // only a hole from `done` to the end
                }
                if (number != EINVAL && number != EOPNOTSUPP && number != ENOTSUP) {
                    throw;
                }
                seeking = false;  // the file system cannot tell: every byte is copied
            }
        }
        if (!seeking || data < done || hole <= data) {
            data = done;  // no ranges, or an answer that does not move on: the rest is copied whole
            hole = size;
            seeking = false;
        }
        long long reached = copy_range(os, source.fd, copy.fd, data, std::min(hole, size));
        if (reached < std::min(hole, size)) {
            break;  // the file ends sooner than it said
        }
        done = reached;
    }
    // A hole at the end is no write at all: the size says where the file ends.
    os.attr("ftruncate")(copy.fd, size);
    copy.close();
}

// Copies the staged regular file `from` to `to`, with its mode and times; an error names `place`.
void copy_file(const py::object &os, const py::object &from, const py::object &to,
               const py::object &place) {
    naming(place, [&] {
        copy_data(os, from, to);
        copy_attributes(os, from, to);
    });
}

// A staged directory being copied: where it is staged, its copy, and its place in the target.
struct Copied {
    py::object from;
    py::object to;
    py::object place;
};

// Copies the staged directory `from` (which holds no links) into the new, empty directory `to`,
// with every mode and time; directories get theirs last, deepest first, as extraction does. An
// error names the entry's place below `place`, the directory's place in the target.
void copy_tree(const py::object &os, const py::object &from, const py::object &to,
               const py::object &place) {
    py::object join = os.attr("path").attr("join");
    std::vector<Copied> dirs{{from, to, place}};
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        Copied dir = dirs[i];
        each_entry(os, dir.from, dir.place, [&](py::handle entry) {
            py::object name = entry.attr("name");
            py::object inner = join(dir.to, name);
            py::object inner_place = join(dir.place, name);
            if (naming(inner_place, [&] { return entry.attr("is_dir")().cast<bool>(); })) {
                naming(inner_place, [&] { os.attr("mkdir")(inner); });
                dirs.push_back({entry.attr("path"), inner, inner_place});
            } else {
                copy_file(os, entry.attr("path"), inner, inner_place);
            }
        });
    }
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
        naming(dir->place, [&] { copy_attributes(os, dir->from, dir->to); });
    }
}

// What extraction applies to a member as plain data: its modification time, and a regular file's
// mode less set-id, sticky and others' write bits, read-write for its owner, executable only where
// its owner may run it. A directory keeps the mode it was made with; no owner or group is taken.
void apply_attributes(const py::object &os, const py::handle &member, const py::object &path) {
    py::object mode = member.attr("mode");
    if (py::bool_(member.attr("isreg")()) && !mode.is_none()) {
        long bits = mode.cast<long>() & 0755;
        if (!(bits & 0100)) {
            bits &= ~0111L;
        }
        leniently([&] { os.attr("chmod")(path, bits | 0600); });
    }
    py::object mtime = member.attr("mtime");
    if (!mtime.is_none()) {
        leniently([&] { os.attr("utime")(path, py::make_tuple(mtime, mtime)); });
    }
}

// The directories from `path` up to the first one `missing` does not take for missing (or the
// root), deepest first. The walk stops there: should that one vanish meanwhile, making the first
// fails, rather than the walk climbing a relative path to "" and asking about "" for ever.
template <typename Missing>
std::vector<py::object> missing_directories(const py::object &os, const py::object &path,
                                            Missing &&missing) {
    py::object dirname = os.attr("path").attr("dirname");
    std::vector<py::object> found;
    for (py::object place = path; missing(place);) {
        found.push_back(place);
        py::object parent = dirname(place);
        if (parent.equal(place)) {
            break;
        }
        place = parent;
    }
    return found;
}

// Makes the directory `path` below `staged` and those between them that are missing, one at a
// time: os.makedirs recurses once per level, and from Python 3.13 on, as the tar reader calls it,
// passes over a failure once the directory is there. The walk stops at `staged`, which is ours.
void make_directories(const py::object &os, const py::object &path, const py::object &staged) {
    std::vector<py::object> missing = missing_directories(os, path, [&](const py::object &place) {
        return !place.equal(staged) && !is_directory(place);
    });
    for (auto place = missing.rbegin(); place != missing.rend(); ++place) {
        os.attr("mkdir")(*place);
    }
}

// Extracts the members into `staged`: directories are made here, files written by the tar reader
// without its attributes (which differ with and without extraction filters), then applied alike,
// directories' last and deepest first, so that writing into them changes neither.
void extract(const py::object &tar, const py::list &members, const py::object &staged,
             const py::object &target) {
    py::object os = module_name("os");
    py::object join = os.attr("path").attr("join");
    py::object one = tar.attr("extract");
    // Members are vetted already; the filter, where the reader has one, only checks again.
    py::dict options;
    options["set_attrs"] = false;
    if (py::hasattr(tar, "extraction_filter")) {
        options["filter"] = "data";
    }
    py::list dirs;
    for (py::handle member : members) {
        // Undone as any failure is, while there is room for it.
        if (!room_for(kRoom)) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        py::object name = member.attr("name");
        py::object path = join(staged, name);
        try {
            if (py::bool_(member.attr("isdir")())) {
                dirs.append(member);
                make_directories(os, path, staged);
            } else {
                make_directories(os, os.attr("path").attr("dirname")(path), staged);
                one(member, staged, **options);
                apply_attributes(os, member, path);
            }
        } catch (py::error_already_set &error) {
            raise_naming(error, join(target, name));
        }
    }
    py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
    for (py::handle dir : py::module_::import("builtins")
                              .attr("sorted")(dirs, py::arg("key") = by_name,
                                              py::arg("reverse") = true)) {
        py::object name = dir.attr("name");
        try {
            apply_attributes(os, dir, join(staged, name));
        } catch (py::error_already_set &error) {
            raise_naming(error, join(target, name));
        }
    }
    // Every member must be there still: were the staging directory or one in it removed meanwhile,
    // the members after would go into ones made anew, and the unpack on without those before.
    for (py::handle member : members) {
        py::object name = member.attr("name");
        py::object place = join(target, name);
        if (!naming(place, [&] { return entry_exists(join(staged, name)); })) {
            raise_error(py::module_::import("builtins")
                            .attr("FileNotFoundError")(ENOENT, os.attr("strerror")(ENOENT), place));
        }
    }
}

// A list of names for a warning: the first `most`, each cut to `chars` characters, and how many
// more there are. By default each is named whole: what is hidden could not be found otherwise,
// and a path in the target is bounded by the path limit, which every member was checked against.
py::str listed(const std::vector<py::object> &names, std::size_t most = SIZE_MAX,
               std::size_t chars = SIZE_MAX) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) {
        text += (i ? ", " : "") + shown_name(names[i], chars);
    }
    if (names.size() > most) {
        text += " and " + std::to_string(names.size() - most) + " more";
    }
    return py::str(text);
}

// Tells the user what a failure left beside or in the target. Printing is only a help: a failure
// to print must not replace the error being raised.
void warn(const py::object &target, bool unpacked, const py::str &what) {
    try {
        print_line(py::str(unpacked ? "WARNING: unpacked into {}, but {}"
                                    : "WARNING: unpacking into {} failed, and {}")
                       .format(target, what));
    } catch (py::error_already_set &) {
    }
}

// One entry moved into the target: from `from` in the staging directory to `to`, `name` below the
// target. `kept` is where the entry it replaces waits, in the aside `aside`; `copy` its copy beside
// `to` where the move crosses file systems. Each is noted before it is made, and undo asks the file
// system how far the move got: an interrupt may come after a step was done but before it returned.
struct Move {
    py::object from;
    py::object to;
    py::object name;
    bool replaces = false;
    py::object kept = py::none();
    std::size_t aside = 0;
    py::object copy = py::none();
};

// A directory that keeps replaced entries: the first, beside the staging directory, at their paths
// below the target; one in the directory of an entry on another file system, under its own name,
// so that no path it needs is longer than the entry's own by more than that directory's name.
struct Aside {
    py::object place;
    py::object home;  // the directory it stands in
};

class Mover {
public:
    Mover(py::object os, py::object home, py::object staged, py::object target)
        : os_(std::move(os)), home_(std::move(home)), staged_(std::move(staged)),
          target_(std::move(target)) {}

    // Moves what lies below the staging directory into the existing target: a directory whose place
    // holds a directory (or a link to one, which stays) merges into it entry by entry; any other
    // entry is moved in whole, replacing as an entry what stands at its place.
    void merge() {
        py::object join = os_.attr("path").attr("join");
        std::vector<std::pair<py::object, bool>> pending;  // (name below both, a directory)
        list(staged_, py::str(""), target_, pending);
        while (!pending.empty()) {
            auto [name, dir] = std::move(pending.back());
            pending.pop_back();
            py::object from = join(staged_, name);
            py::object to = join(target_, name);
            if (dir && is_directory(to)) {
                list(from, name, to, pending);
                continue;
            }
            moves_.push_back({from, to, name, entry_exists(to)});
            move_in(moves_.back());
        }
    }

    // Moves the staging directory to the target, which does not exist yet, making the directories
    // above it first.
    void place_whole() {
        std::vector<py::object> missing = missing_directories(
            os_, os_.attr("path").attr("dirname")(target_), [](const py::object &place) {
                return !place.equal(py::str("")) && !entry_exists(place);
            });
        for (auto place = missing.rbegin(); place != missing.rend(); ++place) {
            made_.push_back(*place);
            try {
                os_.attr("mkdir")(*place);
            } catch (py::error_already_set &error) {
                if (error.matches(PyExc_FileExistsError)) {
                    made_.pop_back();  // not ours to remove
                }
                throw;
            }
        }
        moves_.push_back({staged_, target_, py::str("")});
        move_in(moves_.back());
    }

    // Puts every replaced entry back and takes every moved one out again, last move first, as far
    // as each move got; a second pass retries what failed or what an interrupt stopped, and a step
    // that is done is not done again. False when something could not be undone.
    bool undo() {
        bool whole = true;
        for (int pass = 0; pass < 2; ++pass) {
            whole = true;
            for (auto step = moves_.rbegin(); step != moves_.rend(); ++step) {
                try {
                    undo_move(*step);
                } catch (...) {
                    whole = false;
                }
            }
            for (auto place = made_.rbegin(); place != made_.rend(); ++place) {
                try {
                    if (entry_exists(*place)) {
                        os_.attr("rmdir")(*place);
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

    // After an undo that was not whole, names what is left: each replaced entry in the directory
    // that keeps it, and each hidden copy, as the user would not find them; the first few of what
    // the archive put in the target or made above it, which stand at their own places.
    void report_left() {
        for (std::size_t aside = 0; aside < asides_.size(); ++aside) {
            std::vector<py::object> kept;
            for (const Move &move : moves_) {
                if (!move.kept.is_none() && move.aside == aside &&
                    answer([&] { return entry_exists(move.kept); })) {
                    kept.push_back(move.name);
                }
            }
            if (kept.empty()) {
                remove(asides_[aside].place, false, kNoEntry);
                continue;
            }
            warn(target_, false,
                 py::str("not every entry it replaced could be put back: {} kept in {}, each {}: "
                         "{}")
                     .format(kept.size(), asides_[aside].place, kept_as(aside), listed(kept)));
        }
        std::vector<py::object> left;
        for (const Move &move : moves_) {
            if (answer([&] { return holds_archive_entry(move); })) {
                left.push_back(move.to);
            }
        }
        for (const py::object &place : made_) {
            if (answer([&] { return entry_exists(place); })) {
                left.push_back(place);
            }
        }
        if (!left.empty()) {
            warn(target_, false,
                 py::str("not everything it unpacked could be removed again: {} left")
                     .format(listed(left, kNamesListed, kShownShort)));
        }
        std::vector<py::object> copies;
        for (const Move &move : moves_) {
            if (!move.copy.is_none() && answer([&] { return entry_exists(move.copy); })) {
                copies.push_back(move.copy);
            }
        }
        if (!copies.empty()) {
            bool one = copies.size() == 1;
            warn(target_, false,
                 py::str("{} it was moving in could not be removed: {} left; {} only what was "
                         "unpacked from the archive")
                     .format(one ? "a copy" : "copies", listed(copies),
                             one ? "it holds" : "they hold"));
        }
    }

    // Removes the directories that kept the replaced entries, once nothing needs them.
    void clear(bool unpacked) {
        for (std::size_t aside = 0; aside < asides_.size(); ++aside) {
            std::string holds =
                std::string("it holds the entries the archive replaced, each ") + kept_as(aside);
            remove(asides_[aside].place, unpacked, unpacked ? holds.c_str() : kNoEntry);
        }
    }

    // Removes the staging directory, if it is still there.
    void remove_staging(bool unpacked) {
        remove(staged_, unpacked, "it holds only what was unpacked from the archive",
               "the staging directory");
    }

    // An interrupt that came while the tidying went on, to be raised once it is done.
    std::unique_ptr<py::error_already_set> interrupt;

private:
    static constexpr const char *kNoEntry = "it holds no entry of the target's";

    // How the aside `aside` keeps its entries, as warnings say it.
    static const char *kept_as(std::size_t aside) {
        return aside == 0 ? "at its path below the target" : "under its own name";
    }

    // The file system's answer to `question`, taken as yes where it cannot be had: a warning then
    // names rather too much than too little.
    template <typename Question>
    static bool answer(Question &&question) {
        try {
            return question();
        } catch (py::error_already_set &) {
            return true;
        }
    }

    // Whether the entry at the move's place is the archive's: the place was free, or what stood
    // there waits aside by now.
    static bool holds_archive_entry(const Move &move) {
        return entry_exists(move.to) &&
               (!move.replaces || (!move.kept.is_none() && entry_exists(move.kept)));
    }

    // Takes the archive's entry out and puts back what it replaced, and only then removes the copy
    // beside it: a copy that cannot be removed must not keep the user's entry out of its place.
    void undo_move(const Move &move) {
        try {
            restore(move);
        } catch (...) {
            try {
                remove_copy(move);
            } catch (...) {
            }
            throw;
        }
        remove_copy(move);
    }

    void remove_copy(const Move &move) {
        if (!move.copy.is_none()) {
            remove_entry(os_, move.copy);
        }
    }

    void restore(const Move &move) {
        if (holds_archive_entry(move)) {
            bool back = false;
            if (!entry_exists(move.from)) {
                try {
                    os_.attr("rename")(move.to, move.from);
                    back = true;
                } catch (py::error_already_set &) {
                }
            }
            // Removed where it cannot go back: the archive holds it still.
            if (!back) {
                remove_entry(os_, move.to);
            }
        }
        if (!move.kept.is_none() && entry_exists(move.kept)) {
            os_.attr("rename")(move.kept, move.to);
        }
    }

    // Removes `place` and what it holds; where that fails, a warning says what it holds. An
    // interrupt lets the removal run once more and is kept to be raised after the tidying.
    void remove(const py::object &place, bool unpacked, const char *holds,
                const char *what = "the directory") {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                remove_entry(os_, place);
                return;
            } catch (py::error_already_set &error) {
                bool failed = error.matches(PyExc_OSError);
                if (failed || attempt == 1) {
                    // An interrupt says nothing as text: its kind is named instead.
                    py::object why = error.value();
                    if (!failed) {
                        why = py::type::of(why).attr("__name__");
                    }
                    warn(target_, unpacked,
                         py::str("{} {} could not be removed ({}); {}")
                             .format(what, place, why, holds));
                }
                if (!failed && !interrupt) {
                    interrupt = std::make_unique<py::error_already_set>(std::move(error));
                }
                if (failed) {
                    return;
                }
            }
        }
    }

    // Moves `move.from` to `move.to`: by renames on one file system, else by a copy beside `to`
    // that is renamed there. What stands at `to` waits aside on its own file system.
    void move_in(Move &move) {
        bool within = move.replaces ? set_aside(move, home_aside(), true)
                                    : rename(move.from, move.to, move.to, true);
        if (within) {
            if (move.replaces) {
                rename(move.from, move.to, move.to);
            }
            return;
        }
        py::object home = os_.attr("path").attr("dirname")(move.to);
        if (naming(move.to, [&] { return is_directory(move.from); })) {
            fresh_entry(os_, home, py::none(), move.to, move.copy, os_.attr("mkdir"));
            copy_tree(os_, move.from, move.copy, move.to);
        } else {
            py::object flags = os_.attr("O_WRONLY") | os_.attr("O_CREAT") | os_.attr("O_EXCL");
            fresh_entry(os_, home, py::none(), move.to, move.copy, [&](const py::object &name) {
                os_.attr("close")(os_.attr("open")(name, flags, 0600));
            });
            copy_file(os_, move.from, move.copy, move.to);
        }
        if (move.replaces) {
            set_aside(move, local_aside(move, home));
        }
        rename(move.copy, move.to, move.to);
    }

    // Renames `from` to `to`; false, with nothing done, where they lie on different file systems
    // and `may_cross`. Any other error names `place`.
    bool rename(const py::object &from, const py::object &to, const py::object &place,
                bool may_cross = false) {
        try {
            os_.attr("rename")(from, to);
            return true;
        } catch (py::error_already_set &error) {
            if (may_cross && error_number(error) == EXDEV) {
                return false;
            }
            raise_naming(error, place);
        }
    }

    // Moves the entry at `move.to` into the aside directory `aside`, at its path below the target
    // (or under its own name, in one beside it); false, with nothing moved, where the two lie on
    // different file systems and `may_cross`.
    bool set_aside(Move &move, std::size_t aside, bool may_cross = false) {
        py::object join = os_.attr("path").attr("join");
        py::object name = aside == 0 ? move.name : os_.attr("path").attr("basename")(move.to);
        py::list parts = name.attr("split")("/");
        py::object place = asides_[aside].place;
        for (std::size_t i = 0; i + 1 < py::len(parts); ++i) {
            place = join(place, parts[i]);
            naming(move.to, [&] {
                if (!entry_exists(place)) {
                    os_.attr("mkdir")(place);
                }
            });
        }
        move.aside = aside;
        move.kept = join(place, parts[py::len(parts) - 1]);
        if (rename(move.to, move.kept, move.to, may_cross)) {
            return true;
        }
        move.kept = py::none();
        return false;
    }

    // The directory beside the staging directory that keeps replaced entries, made at first use.
    std::size_t home_aside() {
        return asides_.empty() ? add_aside(home_, py::none(), target_) : 0;
    }

    // The aside directory in `home`, the directory of the entry at `move.to`, made at first use
    // and named unlike any entry the archive moves there. Being in the entry's own directory, it
    // lies on the entry's mount, whatever the file systems and bind mounts around it.
    std::size_t local_aside(const Move &move, const py::object &home) {
        for (std::size_t i = 1; i < asides_.size(); ++i) {
            if (asides_[i].home.equal(home)) {
                return i;
            }
        }
        home_aside();
        return add_aside(home, os_.attr("path").attr("dirname")(move.from), move.to);
    }

    std::size_t add_aside(const py::object &home, const py::object &avoid,
                          const py::object &place) {
        asides_.push_back({py::none(), home});
        try {
            fresh_entry(os_, home, avoid, place, asides_.back().place, os_.attr("mkdir"));
        } catch (...) {
            // Not yet holding anything: removed as any tidying removes the others.
            if (asides_.back().place.is_none()) {
                asides_.pop_back();
            }
            throw;
        }
        return asides_.size() - 1;
    }

    // Adds the entries of the staged directory `dir` (`name` below the staged root, at `place` in
    // the target) to `pending`; the staging directory holds no links, so what scandir says of a
    // directory holds. An error names `place`.
    void list(const py::object &dir, const py::object &name, const py::object &place,
              std::vector<std::pair<py::object, bool>> &pending) {
        py::object join = os_.attr("path").attr("join");
        each_entry(os_, dir, place, [&](py::handle entry) {
            py::object child = entry.attr("name");
            bool dir = naming(place, [&] { return entry.attr("is_dir")().cast<bool>(); });
            pending.emplace_back(name.equal(py::str("")) ? child : join(name, child), dir);
        });
    }

    py::object os_;
    py::object home_;
    py::object staged_;
    py::object target_;
    std::vector<Aside> asides_;
    std::vector<Move> moves_;
    std::vector<py::object> made_;  // directories made above a new target
};

}  // namespace

py::object staging_home(const py::object &target) {
    py::object path = module_name("os").attr("path");
    if (is_link(target)) {
        return path.attr("dirname")(resolved_path(target));
    }
    py::object place = path.attr("dirname")(target);
    if (!entry_exists(target)) {
        // The target and the directories above it that are missing are made at the end.
        while (!place.equal(py::str("")) && !is_directory(place)) {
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
    bool exists = entry_exists(target);
    py::object home = staging_home(target);
    // Made with the mode any new directory gets, as it may become the target itself.
    py::object staged = py::none();
    fresh_entry(os, home, py::none(), target, staged, os.attr("mkdir"));
    Mover mover(os, home, staged, target);
    try {
        extract(tar, members, staged, target);
        if (exists) {
            mover.merge();
        } else {
            mover.place_whole();
        }
    } catch (...) {
        // The staging directory holds only what came from the archive; what could not be put back
        // stays in the directory of set-aside entries rather than be lost, and is named.
        if (mover.undo()) {
            mover.clear(false);
        } else {
            mover.report_left();
        }
        mover.remove_staging(false);
        throw;
    }
    // The target is whole by now.
    mover.remove_staging(true);
    mover.clear(true);
    if (mover.interrupt) {
        throw std::move(*mover.interrupt);
    }
}

}  // namespace qv
