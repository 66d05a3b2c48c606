// Archive handling: a SavedModel packed in a tar archive is unpacked before the route choice.
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/module_names.hpp"
#include "core/operations.hpp"
#include "import/files.hpp"
#include "import/import_names.hpp"
#include "import/tar_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/stat.h>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {
namespace {

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// What the file system under the target takes, in bytes: the longest file name and path (a path
// must stay below `path` as the limit counts the terminating NUL) and the largest file (a Python
// int, compared with member sizes of any magnitude); and how deep a path extraction can make.
struct Limits {
    std::size_t name;
    std::size_t path;
    py::object file;
    std::size_t depth;
};

// What os.<function>(args...) answers, or None where the system gives no answer: it has no such
// function or limit, or does not support it for that place. A failure to answer is raised.
template <typename... Args>
py::object ask(const py::object &os, const char *function, Args &&...args) {
    if (!py::hasattr(os, function)) {
        return py::none();
    }
    try {
        return os.attr(function)(std::forward<Args>(args)...);
    } catch (py::error_already_set &error) {
        int number = error_number(error);
        if (!error.matches(PyExc_ValueError) && number != EINVAL && number != ENOSYS &&
            number != EOPNOTSUPP && number != ENOTSUP) {
            throw;
        }
        return py::none();
    }
}

// os.pathconf(place, which) where the system answers with a positive value, else `fallback`.
std::size_t path_limit(const py::object &os, const py::object &place, const char *which,
                       std::size_t fallback) {
    py::object answer = ask(os, "pathconf", place, which);
    long value = answer.is_none() ? 0 : answer.cast<long>();
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// The largest file: no larger than the file system itself (only a sparse file could be, and no
// model needs one), nor than its file offsets reach where it says so (signed, as off_t is).
py::object file_limit(const py::object &os, const py::object &place) {
    py::object limit = py::int_(std::numeric_limits<long long>::max());
    py::object fs = ask(os, "statvfs", place);
    if (!fs.is_none()) {
        py::object size = fs.attr("f_blocks") * fs.attr("f_frsize");
        if (size > py::int_(0) && size < limit) {
            limit = size;
        }
    }
    std::size_t bits = path_limit(os, place, "PC_FILESIZEBITS", 64);
    if (bits < 64) {
        py::object offsets = py::int_((1LL << (bits - 1)) - 1);
        limit = offsets < limit ? offsets : limit;
    }
    return limit;
}

// Read where the target will be: from the nearest of its directories that exists, since the
// target itself is usually made by the extraction.
Limits limits_at(const py::object &os, const py::object &target) {
    py::object path = os.attr("path");
    py::object place = target;
    while (!path_exists(place)) {
        py::object parent = path.attr("dirname")(place);
        if (parent.equal(py::str(""))) {
            parent = py::str(".");
        }
        if (parent.equal(place)) {
            break;
        }
        place = parent;
    }
    // Python's own tools recurse once per directory they make or remove (os.makedirs,
    // shutil.rmtree); half the recursion limit leaves room for the frames that call them, so that
    // what is unpacked can be handled by them.
    long recursion = py::module_::import("sys").attr("getrecursionlimit")().cast<long>();
    return {path_limit(os, place, "PC_NAME_MAX", 255), path_limit(os, place, "PC_PATH_MAX", 4096),
            file_limit(os, place), static_cast<std::size_t>(recursion > 0 ? recursion / 2 : 0)};
}

// The places the members vetted so far take, by normalized name: a trie of the names held as UTF-8
// (surrogates passed through) each ending in "/", so that a directory is a prefix ending there,
// compressed to a node where names part or end. Each member adds at most two nodes and its name
// once, never a node per directory its name passes through.
class Places {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // How far a name runs along those known: the length of its longest prefix ending in "/" that
    // begins a known name, and where that prefix is the whole of one (`length` where the walk
    // stopped), the earliest member whose name runs through it and the latest that is a file
    // there. Each prefix up to `length` is a directory a known member needs, but a file's own.
    struct Reach {
        std::size_t length = 0;
        std::uint32_t first = kNone;
        std::uint32_t file = kNone;
    };

    // Room for the members numbered below `members`.
    void expect(std::size_t members) {
        keys_.resize(members);
        nodes_.reserve(2 * members + 1);
    }

    Reach reach(const std::string &key) const {
        Walk at = walk(key);
        Reach reach;
        reach.length = at.pos == 0 ? 0 : key.rfind('/', at.pos - 1) + 1;
        if (reach.length == at.pos) {
            reach.first = nodes_[at.next != kNone ? at.next : at.node].first;
            reach.file = at.next != kNone ? kNone : nodes_[at.node].file;
        }
        return reach;
    }

    // Adds the name `key` ("" for the target itself) of the member numbered `member`, a regular
    // file or a directory, once vetting has passed it. `held` is the key but its last "/" where
    // the member holds it so (an ASCII name kept as it is) while the places are read; otherwise
    // the key is copied.
    void add(const std::string &key, std::uint32_t member, bool file, const char *held) {
        if (key.empty()) {
            return;
        }
        if (key.size() >= kNone || nodes_.size() + 2 >= kNone) {
            throw std::bad_alloc();
        }
        std::size_t size = key.size() - 1;
        keys_[member] = {held != nullptr ? held : copies_.emplace_back(key, 0, size).data(), size};
        Walk at = walk(key);
        std::uint32_t node = at.node;
        if (at.next != kNone) {  // the name parts from the edge it runs along: a node there
            node = new_node(nodes_[at.next].first, at.pos);
            link(at.node, node);
            link(node, at.next);
        }
        if (at.pos < key.size()) {
            std::uint32_t leaf = new_node(member, key.size());
            link(node, leaf);
            node = leaf;
        }
        if (file) {
            nodes_[node].file = member;
        }
    }

private:
    // A node ends the label of the edge into it, which is its first member's name from its
    // parent's depth to its own: the name of each member below it runs through it.
    struct Node {
        std::uint32_t first;  // the earliest member below the node
        std::uint32_t depth;  // bytes of a name up to the node
        std::uint32_t file;   // the latest member that is a regular file there, or kNone
    };
    // Where a walk along a name stopped: `pos` bytes in, at `node`, or within the edge into `next`.
    struct Walk {
        std::size_t pos;
        std::uint32_t node;
        std::uint32_t next;
    };

    char key_at(std::uint32_t member, std::size_t pos) const {
        return pos < keys_[member].size() ? keys_[member][pos] : '/';
    }

    // An edge is found by its parent and the first byte of its label.
    static std::uint64_t edge(std::uint32_t parent, char byte) {
        return std::uint64_t(parent) << 8 | static_cast<unsigned char>(byte);
    }

    void link(std::uint32_t parent, std::uint32_t child) {
        edges_[edge(parent, key_at(nodes_[child].first, nodes_[parent].depth))] = child;
    }

    std::uint32_t new_node(std::uint32_t first, std::size_t depth) {
        nodes_.push_back({first, static_cast<std::uint32_t>(depth), kNone});
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    Walk walk(const std::string &key) const {
        Walk at{0, 0, kNone};
        while (at.pos < key.size()) {
            auto found = edges_.find(edge(at.node, key[at.pos]));
            if (found == edges_.end()) {
                break;
            }
            const Node &child = nodes_[found->second];
            std::size_t end = std::min<std::size_t>(child.depth, key.size());
            std::size_t pos = at.pos + 1;
            while (pos < end && key_at(child.first, pos) == key[pos]) {
                ++pos;
            }
            at.pos = pos;
            if (pos < child.depth) {
                at.next = found->second;
                break;
            }
            at.node = found->second;
        }
        return at;
    }

    std::vector<std::string_view> keys_;  // each member's key but its last "/", by number
    std::deque<std::string> copies_;       // the keys no member holds; a deque never moves them
    std::vector<Node> nodes_{{kNone, 0, kNone}};  // the root first
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

// What vetting knows of the archive so far: the places of its members (the staging directory holds
// no links, so a name is a place there), and the members, which name the earlier ones as the
// archive does until all have passed.
struct Plan {
    py::object os;
    py::object path;  // os.path
    py::object target;
    py::object root;     // the target, resolved
    py::object staging;  // a path as long as the staging directory's
    py::object home_device;  // st_dev of the directory the staging directory is made in
    Limits limits;
    py::list members;
    Places places;
    // How much of the refused member's name its message shows: less where it names a second one.
    std::size_t shown = kShownLength;
};

// A member's name as the file system reads it: its components without "." and empty ones; and as
// the places of the plan read it.
struct Name {
    py::list parts;
    py::str normalized;
    std::string key;
};

Name normalized(const py::object &name) {
    Name result;
    py::str dot("."), empty("");
    for (py::handle part : name.attr("split")("/")) {
        if (!part.equal(empty) && !part.equal(dot)) {
            result.parts.append(part);
        }
    }
    result.normalized = py::str("/").attr("join")(result.parts);
    return result;
}

// The place in the target of the first `count` components of `name`, joined at once: joining one
// by one would copy the path once per component.
py::object place_of(const Plan &plan, const Name &name, std::size_t count) {
    if (count == 0) {
        return plan.target;
    }
    py::slice first(0, static_cast<py::ssize_t>(count), 1);
    return plan.path.attr("join")(plan.target, py::str("/").attr("join")(name.parts[first]));
}

// The name as the places of the plan read it: UTF-8, surrogates passed through (so that every
// name has one of its own), and a "/" after each component.
std::string key_of(const Name &name) {
    if (py::len(name.parts) == 0) {
        return "";
    }
    py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(name.normalized.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))) + "/";
}

std::string bytes_text(std::size_t count) { return std::to_string(count) + " bytes"; }

// Whether the member `name` is moved into the target across file systems: the deepest directory on
// its way that stands already lies on another one than the staging directory.
bool moved_across(const Plan &plan, const Name &name) {
    for (std::size_t count = py::len(name.parts); count-- > 0;) {
        py::object status = file_status(place_of(plan, name, count), true);
        if (kind(status) == S_IFDIR) {
            return !py::object(status.attr("st_dev")).equal(plan.home_device);
        }
    }
    return false;
}

// Why the file system could not take the member's name at all, or "" when it can: it must be
// encodable, hold no NUL byte and keep within the limits, counted in encoded bytes, both for each
// component and for the path that extraction writes (target and normalized name), and lie no
// deeper than extraction can make directories.
std::string unwritable_name(const Plan &plan, const py::object &raw, const Name &name) {
    std::string encoded;
    try {
        encoded = plan.os.attr("fsencode")(raw).cast<std::string>();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeError)) {
            throw;
        }
        return "has a name that the file system encoding cannot represent";
    }
    if (encoded.find('\0') != std::string::npos) {
        return "has a name holding a NUL byte";
    }
    for (py::handle part : name.parts) {
        std::size_t length = py::len(plan.os.attr("fsencode")(part));
        if (length > plan.limits.name) {
            return "has a name component of " + bytes_text(length) +
                   ", longer than the file system allows (at most " +
                   bytes_text(plan.limits.name) + ")";
        }
    }
    // The directories above the member's own entry are made for it.
    std::size_t components = py::len(name.parts);
    std::size_t depth = components > 0 ? components - 1 : 0;
    if (depth > plan.limits.depth) {
        return "has a path " + std::to_string(depth) +
               " directories deep, deeper than extraction can make (at most " +
               std::to_string(plan.limits.depth) + " directories)";
    }
    // Extraction writes below the staging directory, the moves below the target.
    std::size_t length = 0;
    for (const py::object &root : {plan.target, plan.staging}) {
        py::object written = components > 0 ? plan.path.attr("join")(root, name.normalized) : root;
        length = std::max(length, py::len(plan.os.attr("fsencode")(written)));
    }
    if (length >= plan.limits.path) {
        return "would be written at a path of " + bytes_text(length) +
               ", longer than the file system allows (at most " + bytes_text(plan.limits.path - 1) +
               ")";
    }
    // A move across file systems copies the entry beside its place and keeps what it replaces in
    // a directory beside it: a hidden name of that length more, at most.
    constexpr std::size_t across = kStagingNameLength + 1;
    if (components > 0 && length + across >= plan.limits.path && moved_across(plan, name)) {
        std::size_t at = py::len(plan.os.attr("fsencode")(place_of(plan, name, components)));
        if (at + across >= plan.limits.path) {
            return "would be moved across file systems to a path of " + bytes_text(at) +
                   ", which with the " + bytes_text(across) +
                   " the move adds is longer than the file system allows (at most " +
                   bytes_text(plan.limits.path - 1) + ")";
        }
    }
    return "";
}
// Why extraction could not apply the member's size or time, or "" when it can: a regular file
// (a sparse one as far as its map reaches) must fit the file system, with no negative size, offset
// or length, and os.utime takes only a time that fits a 64-bit time_t (nan, infinities and larger
// values raise). `stored` is how many bytes the archive holds for the member's data.
std::string unwritable_attribute(const Plan &plan, const py::object &member,
                                 const py::object &stored) {
    if (py::bool_(member.attr("isreg")())) {
        py::object extent = member.attr("size");
        bool negative = extent < py::int_(0);
        py::object sparse = py::getattr(member, "sparse", py::none());
        py::object data = py::int_(0);
        if (!sparse.is_none()) {
            for (py::handle entry : sparse) {
                py::object offset = entry[py::int_(0)];
                py::object length = entry[py::int_(1)];
                negative = negative || offset < py::int_(0) || length < py::int_(0);
                py::object end = offset + length;
                extent = extent < end ? end : extent;
                data = data + length;
            }
        }
        if (negative) {
            return "has a negative size or sparse map entry, which no file can have";
        }
        // The tar reader would fill the rest of such a file with the members stored after it (a
        // global PAX size, for one, is not counted where the reader looks for the next header).
        if (sparse.is_none() && stored < extent) {
            return "has a size of " + shown_count(extent) + " bytes where the archive holds " +
                   shown_count(stored) + " for it";
        }
        if (stored < data) {
            return "has a sparse map of " + shown_count(data) +
                   " bytes of data where the archive holds " + shown_count(stored) +
                   " for it";
        }
        if (plan.limits.file < extent) {
            return "would be written as a file of " + shown_count(extent) +
                   " bytes, larger than the file system allows (at most " +
                   py::str(plan.limits.file).cast<std::string>() + " bytes)";
        }
    }
    py::object mtime = member.attr("mtime");
    constexpr double time_t_bound = 9223372036854775808.0;  // 2**63
    if (!mtime.is_none() &&
        !(py::float_(-time_t_bound) <= mtime && mtime < py::float_(time_t_bound))) {
        return "has a modification time that cannot be set (" + shown(mtime) + ")";
    }
    return "";
}

// Whether the first `count` components of the member's name meet a link already in the target that
// leads nowhere (a missing destination or a loop): extraction can make no directory through such a
// link, nor merge a directory into it.
bool meets_dead_link(const Plan &plan, const Name &name, std::size_t count) {
    py::object place = plan.target;
    for (std::size_t i = 0; i < count; ++i) {
        place = plan.path.attr("join")(place, name.parts[i]);
        if (!entry_exists(place)) {
            return false;
        }
        if (is_link(place) && !path_exists(place)) {
            return true;
        }
    }
    return false;
}

// Why a member clashes with the earlier member `other`: both names shown at the shorter cut.
std::string clash_with(Plan &plan, const char *mine, std::uint32_t other, const char *its) {
    plan.shown = kShownShort;
    return std::string(mine) + " where member " +
           shown_name(plan.members[other].attr("name"), kShownShort) + " " + its;
}

// Why the directories the member `name` needs, its first `count` components and those above them up
// to the target, cannot be made or merged with what stands in the target, or "" when they can.
// Walked from the deepest up to the first that a member vetted before needs as well.
std::string directory_clash(Plan &plan, const Name &name, std::size_t count,
                            const Places::Reach &reach) {
    // The end of the name's first `count` components in its key, and of one component less.
    auto shorter = [&name](std::size_t end) { return end < 2 ? 0 : name.key.rfind('/', end - 2) + 1; };
    std::size_t end = name.key.size();
    for (std::size_t parts = py::len(name.parts); parts > count; --parts) {
        end = shorter(end);
    }
    for (; count > 0; --count, end = shorter(end)) {
        if (end < reach.length || (end == reach.length && reach.file == Places::kNone)) {
            break;
        }
        if (end == reach.length) {
            return clash_with(plan, "needs a directory", reach.file, "is a regular file");
        }
        py::object place = place_of(plan, name, count);
        if (entry_exists(place) && !is_directory(place)) {
            return "needs a directory where a file already stands";
        }
    }
    return "";
}

// The member's own name as the places read its key, but the last "/": an ASCII name that is its
// normalized one is its UTF-8 as it is, held by the member while vetting reads the places.
const char *held_key(const py::object &raw, const Name &name) {
    PyObject *text = raw.ptr();
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text) ||
        !name.normalized.equal(raw)) {
        return nullptr;
    }
    return static_cast<const char *>(PyUnicode_DATA(text));
}

bool inside(const Plan &plan, const py::object &resolved) {
    return plan.path.attr("commonpath")(py::make_tuple(plan.root, resolved)).equal(plan.root);
}

// Why a member may not be unpacked, or "" when it may: only regular files and directories that
// land inside the target, so an archive cannot plant links or devices or write elsewhere, and
// only with names and at places that extraction and the moves into place can write, so that
// neither fails halfway. `stored` is how many bytes the archive holds for the member's data.
std::string refusal(Plan &plan, std::uint32_t index, const py::object &member, const Name &name,
                    const py::object &stored) {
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
    py::object path = plan.path;
    py::object raw = member.attr("name");
    if (py::bool_(path.attr("isabs")(raw))) {
        return "has an absolute name";
    }
    if (raw.attr("split")("/").contains(py::str(".."))) {
        return "steps out of the target with '..'";
    }
    std::string unwritable = unwritable_name(plan, raw, name);
    if (unwritable.empty()) {
        unwritable = unwritable_attribute(plan, member, stored);
    }
    if (!unwritable.empty()) {
        return unwritable;
    }
    std::size_t count = py::len(name.parts);
    bool file = !is("isdir");
    // Extraction drops trailing separators, so "a/" is written as "a", but "", "." and "a/."
    // leave no file name to write.
    if (file && count == 0) {
        return "is a regular file that resolves to the target directory itself";
    }
    py::object last = raw.attr("rstrip")("/").attr("rsplit")("/", 1)[py::int_(-1)];
    if (file && last.equal(py::str("."))) {
        return "is a regular file whose name ends in '.', which names a directory";
    }
    // A directory merges into what stands at its place, through a link there too, so that link
    // must lead to a directory inside the target; whatever stands at a file's own place is
    // replaced as an entry, and only the directories on its way are followed.
    std::size_t followed = file ? count - 1 : count;
    if (!inside(plan, resolved_path(place_of(plan, name, followed)))) {
        return "resolves outside the target directory";
    }
    if (meets_dead_link(plan, name, followed)) {
        return "meets a link in the target directory that leads nowhere";
    }
    Places::Reach reach = plan.places.reach(name.key);
    if (file) {
        if (reach.length == name.key.size() && reach.file == Places::kNone) {
            return clash_with(plan, "is a regular file", reach.first, "needs a directory");
        }
        py::object place = place_of(plan, name, count);
        if (is_directory(place) && !is_link(place)) {
            return "is a regular file where a directory already stands";
        }
    }
    std::string clash = directory_clash(plan, name, followed, reach);
    if (clash.empty()) {
        plan.places.add(name.key, index, file, held_key(raw, name));
    }
    return clash;
}

// Every member is checked before the first one is written. A member that passes is given its
// normalized name, which extraction then writes: no directory is made per "." of a stored name.
// Names are given once all have passed, as messages name earlier members as the archive does.
void vet_each(Plan &plan, const py::object &tar, const py::object &filename,
              const py::list &members) {
    std::size_t count = py::len(members);
    if (count >= Places::kNone) {
        throw std::bad_alloc();
    }
    plan.members = members;
    plan.places.expect(count);
    std::vector<bool> renamed(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!room_for(kRoom)) {
            refuse_out_of_memory(tar, filename, "checking it");
        }
        py::object entry = members[i];
        py::object raw = entry.attr("name");
        Name name = normalized(raw);
        name.key = key_of(name);
        // A member's data runs up to the next header, or to the end blocks for the last one.
        py::object end = i + 1 < count ? members[i + 1].attr("offset") : tar.attr("offset");
        std::string why = refusal(plan, static_cast<std::uint32_t>(i), entry, name,
                                  end - entry.attr("offset_data"));
        if (!why.empty()) {
            refuse_archive(filename, "member " + shown_name(raw, plan.shown) + " " + why);
        }
        // "./" stays as it is: it names the target itself.
        renamed[i] = py::len(name.parts) > 0 && !name.normalized.equal(raw);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (renamed[i]) {
            py::object entry = members[i];
            entry.attr("name") = normalized(entry.attr("name")).normalized;
        }
    }
}

py::list vet_members(const py::object &tar, const py::object &filename, const py::object &target) {
    py::object os = module_name("os");
    py::object path = os.attr("path");
    py::object staging =
        path.attr("join")(staging_home(target), std::string(kStagingNameLength, 'x'));
    py::object home_device = os.attr("stat")(staging_home(target)).attr("st_dev");
    Plan plan{os, path, target, resolved_path(target), staging, home_device,
              limits_at(os, target), py::list(), Places()};
    return read_whole_archive(tar, filename, [&](const py::list &members) {
        vet_each(plan, tar, filename, members);
    });
}

// The target must be a directory of the archive's own: a name that is all suffix (".tar",
// "models/.tar.gz") or ends in "." or ".." would unpack over the directory that holds it. The
// names are compared as Python text: a path may hold surrogates for bytes that are not UTF-8.
void check_target(const py::object &filename, const py::object &target) {
    py::object last = target.attr("rsplit")("/", 1)[py::int_(-1)];
    if (last.equal(py::str("")) || last.equal(py::str(".")) || last.equal(py::str(".."))) {
        refuse_archive(filename, "its name leaves no directory of its own to unpack into (target " +
                                     shown_name(target, kShownShort) + ")");
    }
}

// Members go into a directory: an entry of another kind at the target's path (the archive itself,
// for a name without a suffix) is the file system's error, raised before anything is written.
void check_target_kind(const py::object &target) {
    py::object os = module_name("os");
    if (entry_exists(target) && !is_directory(target)) {
        int code = py::module_::import("errno").attr("ENOTDIR").cast<int>();
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            code, os.attr("strerror")(code), target);
        raise_error(error);
    }
}

// Whether the model argument names a regular file. A string that can name no file (too long, or
// holding a NUL) is no archive; any other failure to answer is raised.
bool names_regular_file(const py::object &filename) {
    try {
        return is_regular_file(filename);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_ValueError) || error_number(error) == ENAMETOOLONG) {
            return false;
        }
        throw;
    }
}

}  // namespace

py::object clean_filename(Optimizer &, py::object filename) {
    // Only an existing regular file that the tar reader accepts is unpacked; `os` and `tarfile`
    // are the module's names, looked up now.
    if (!PyUnicode_CheckExact(filename.ptr())) {
        return filename;
    }
    if (!names_regular_file(filename)) {
        return filename;
    }
    py::object archive;
    refusing_out_of_memory(py::none(), filename, "reading its headers",
                           [&] { archive = open_archive(filename); });
    if (archive.is_none()) {
        return filename;
    }
    py::object target = with_context(archive, [&filename](const py::object &tar) {
        // Suffixes go wherever they stand, ".tar.gz" before ".tar" so that no ".gz" is left over.
        py::object dir = filename;
        for (const char *suffix : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar"}) {
            dir = dir.attr("replace")(suffix, "");
        }
        py::list members;
        refusing_out_of_memory(tar, filename, "checking it", [&] {
            check_target(filename, dir);
            print_line(py::str("EXTRACTING TAR FILE TO -> ") + dir);
            check_target_kind(dir);
            members = vet_members(tar, filename, dir);
        });
        // A failure leaves the target as it was.
        refusing_out_of_memory(tar, filename, "unpacking it", [&] {
            try {
                unpack_staged(tar, members, dir);
            } catch (py::error_already_set &error) {
                refuse_reader_failure(tar, filename, error);
                throw;
            }
        });
        return dir;
    });
    // The SavedModel lies in the unpacked directory itself or in the fixed place below it.
    if (!path_exists(target + py::str("/saved_model.pb"))) {
        target = target + py::str("/") + target + py::str("/saved_model");
    }
    if (!path_exists(target + py::str("/saved_model.pb"))) {
        PyErr_SetString(PyExc_ValueError,
                        "Unable to located 'saved_model.pb' file within the provided tarfile. "
                        "Please manually unzip and convert using the directory that contains "
                        "'saved_model.pb'");
        throw py::error_already_set();
    }
    return target;
}

}  // namespace qv
