// Reading a tar archive whole before anything is written: its compressed stream to the end and its
// tar stream past the last member, so that damage anywhere refuses the archive instead of dropping
// the members after it.
#include "core/errors.hpp"
#include "core/module_names.hpp"
#include "import/tar_archive.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

constexpr std::size_t kChunk = 1 << 20;     // bytes read or decompressed at a time
constexpr long long kBlock = 512;           // a tar header block
// The largest extended header read: a PAX header holds a member's names, times, sizes and
// attributes, a GNU long-name header one name, which no file system takes longer than a few KiB.
constexpr long long kHeaderBound = 1 << 20;

// `text` cut in its middle to about `most` characters.
py::str cut(const py::str &text, std::size_t most = kShownLength) {
    std::size_t length = py::len(text);
    if (length <= most) {
        return text;
    }
    std::size_t head = (most - 3) / 2;
    py::slice front(0, static_cast<py::ssize_t>(head), 1);
    py::slice back(static_cast<py::ssize_t>(length - (most - 3 - head)),
                   static_cast<py::ssize_t>(length), 1);
    return py::str(text[front]) + py::str("...") + py::str(text[back]);
}

// The refusal's ValueError, made but not raised.
py::object archive_refusal(const py::object &filename, const std::string &why) {
    std::string message = "Refusing to unpack tar archive " + shown_name(filename, kShownShort) +
                          ": " + why + "; nothing was extracted";
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
}

// The compressed stream the tar reader reads the archive through, or "" for a plain archive.
std::string compression(const py::object &tar) {
    std::string module =
        py::type::of(tar.attr("fileobj")).attr("__module__").cast<std::string>();
    return module == "gzip" ? "gzip" : module == "bz2" ? "bzip2" : module == "lzma" ? "xz" : "";
}

bool is_instance(py::handle value, py::handle type) {
    return PyObject_IsInstance(value.ptr(), type.ptr()) == 1;
}

// Whether `error` is the decompressor's finding that the stream is corrupt or cut short, not one of
// the file system (whose errors carry an errno) or of the tar format.
bool stream_failure(const std::string &kind, const py::object &error) {
    if (is_instance(error, PyExc_EOFError)) {
        return true;
    }
    if (is_instance(error, PyExc_OSError)) {
        return error.attr("errno").is_none();  // gzip's BadGzipFile, bz2's "Invalid data stream"
    }
    return (kind == "gzip" && is_instance(error, py::module_::import("zlib").attr("error"))) ||
           (kind == "xz" && is_instance(error, py::module_::import("lzma").attr("LZMAError")));
}

// Whether `error` is the tar reader's failure on what the stream holds: its own errors and the
// bare ones its parsing lets out (a number field it cannot read, an offset too large to seek to).
bool format_failure(const py::object &error) {
    return is_instance(error, py::module_::import("tarfile").attr("TarError")) ||
           is_instance(error, PyExc_ValueError) || is_instance(error, PyExc_OverflowError) ||
           is_instance(error, PyExc_IndexError);
}

[[noreturn]] void refuse_stream(const py::object &filename, const std::string &kind) {
    refuse_archive(filename, "its " + kind + " stream is corrupt or cut short");
}

// The words of damage to the tar stream, at byte `offset` where it is known.
std::string damaged(const py::object &offset, const std::string &reason) {
    std::string at = offset.is_none() ? "" : " at byte " + shown_count(offset);
    return "its tar stream is damaged" + at + " (" + reason + ")";
}

[[noreturn]] void refuse_damaged(const py::object &filename, const py::object &offset,
                                 const std::string &reason) {
    refuse_archive(filename, damaged(offset, reason));
}

// The file read through the module's `os`, in chunks, so that its errors keep their errno; they
// name the archive.
class RawFile {
public:
    explicit RawFile(const py::object &filename) : os_(module_name("os")), filename_(filename) {
        try {
            fd_ = os_.attr("open")(filename, os_.attr("O_RDONLY"));
        } catch (py::error_already_set &error) {
            raise_naming(error, filename);
        }
    }
    ~RawFile() {
        try {
            os_.attr("close")(fd_);
        } catch (py::error_already_set &) {
        }
    }
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    py::bytes read() {
        try {
            return os_.attr("read")(fd_, kChunk);
        } catch (py::error_already_set &error) {
            raise_naming(error, filename_);
        }
    }

private:
    py::object os_;
    py::object filename_;
    py::object fd_;
};

std::string_view view(const py::bytes &data) {
    char *start = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(data.ptr(), &start, &size);
    return {start, static_cast<std::size_t>(size)};
}

// The uncompressed tar stream as it goes by: where the first byte other than NUL stands at or past
// `from`, the place where the tar reader stopped.
class Tail {
public:
    explicit Tail(long long from) : from_(from) {}

    void skip_to(long long position) { position_ = position; }
    bool found() const { return first_data_ >= 0; }

    void see(std::string_view data) {
        long long end = position_ + static_cast<long long>(data.size());
        if (first_data_ < 0 && end > from_) {
            std::size_t start = position_ >= from_ ? 0 : static_cast<std::size_t>(from_ - position_);
            for (std::size_t i = start; i < data.size(); ++i) {
                if (data[i] != '\0') {
                    first_data_ = position_ + static_cast<long long>(i);
                    break;
                }
            }
        }
        position_ = end;
    }

    // Refuses the archive when anything but end-of-archive blocks and padding follows its last
    // member: an unreadable header where the reader stopped, or data after the blocks of NULs; or
    // when it ends before a whole end-of-archive block: cut short where members may have followed.
    void refuse_damage(const py::object &filename) const {
        if (first_data_ < 0) {
            if (position_ - from_ < kBlock) {
                refuse_damaged(filename, py::int_(from_), "it ends without end-of-archive blocks");
            }
            return;
        }
        if (first_data_ < from_ + kBlock) {
            refuse_damaged(filename, py::int_(from_), "a header that cannot be read");
        }
        refuse_damaged(filename, py::int_(first_data_), "data after its end-of-archive blocks");
    }

private:
    long long from_;
    long long position_ = 0;
    long long first_data_ = -1;
};

py::object decompressor(const std::string &kind) {
    if (kind == "gzip") {
        return py::module_::import("zlib").attr("decompressobj")(31);  // a gzip member, checked
    }
    if (kind == "bzip2") {
        return py::module_::import("bz2").attr("BZ2Decompressor")();
    }
    return py::module_::import("lzma").attr("LZMADecompressor")();
}

// Decompresses the whole file, each stream to its end and checksum. A stream may be followed by
// another of the same compression or by NUL padding to the end of the file (for xz in multiples of
// four bytes, as its format has it); anything else is a corrupt stream, in all three alike.
void check_compressed(const py::object &filename, const std::string &kind, Tail &tail) {
    RawFile file(filename);
    py::bytes feed = file.read();
    py::object stream = decompressor(kind);
    py::int_ most(kChunk);
    std::size_t padding = 0;
    while (true) {
        if (stream.is_none()) {
            // Between streams: another one, or padding to the end.
            if (py::len(feed) == 0) {
                feed = file.read();
                if (py::len(feed) == 0) {
                    break;
                }
            }
            std::string_view data = view(feed);
            if (padding == 0 && data[0] != '\0') {
                stream = decompressor(kind);
                continue;
            }
            if (data.find_first_not_of('\0') != std::string_view::npos) {
                refuse_stream(filename, kind);
            }
            padding += data.size();
            feed = py::bytes();
            continue;
        }
        py::bytes out;
        try {
            out = stream.attr("decompress")(feed, most);
        } catch (py::error_already_set &error) {
            if (stream_failure(kind, error.value())) {
                refuse_stream(filename, kind);
            }
            throw;
        }
        tail.see(view(out));
        if (py::bool_(stream.attr("eof"))) {
            feed = stream.attr("unused_data");
            stream = py::none();
            continue;
        }
        bool more = false;
        if (kind == "gzip") {
            feed = stream.attr("unconsumed_tail");
            more = py::len(feed) == 0 && py::len(out) < kChunk;
        } else {
            feed = py::bytes();
            more = py::bool_(stream.attr("needs_input"));
        }
        if (more) {
            feed = file.read();
            if (py::len(feed) == 0) {
                refuse_stream(filename, kind);
            }
        }
    }
    if (kind == "xz" && padding % 4 != 0) {
        refuse_stream(filename, kind);
    }
}

// The compression a file is named for (".tgz", ".tar.gz", ".tar.bz2", ".tar.xz") when its first
// bytes are that compression's mark, or "".
std::string named_compression(const py::object &filename) {
    struct Form {
        const char *suffix;
        const char *kind;
        std::string_view mark;
    };
    static const Form forms[] = {
        {".tgz", "gzip", std::string_view("\x1f\x8b", 2)},
        {".tar.gz", "gzip", std::string_view("\x1f\x8b", 2)},
        {".tar.bz2", "bzip2", std::string_view("BZh", 3)},
        {".tar.xz", "xz", std::string_view("\xfd" "7zXZ\0", 6)},
    };
    for (const Form &form : forms) {
        if (py::bool_(filename.attr("endswith")(form.suffix))) {
            RawFile file(filename);
            py::bytes start = file.read();
            return view(start).substr(0, form.mark.size()) == form.mark ? form.kind : "";
        }
    }
    return "";
}

// Checks the file whole, refusing a failing stream at once; gives what the tar stream holds past
// where the tar reader stopped (with `tar` None: the compressed stream alone).
Tail check_file(const py::object &filename, const std::string &kind, const py::object &tar) {
    long long start = std::numeric_limits<long long>::max();
    py::object from = tar.is_none() ? py::object(py::none()) : tar.attr("offset");
    // Read whole only once its range is known: the reader's offset is a number the archive states.
    if (!from.is_none() && py::int_(0) <= from && from < py::int_(start)) {
        start = from.cast<long long>();
    }
    Tail tail(start);
    if (kind == "bzip2" || kind == "xz" || tar.is_none()) {
        check_compressed(filename, kind, tail);
        return tail;
    }
    // A plain file, and a gzip stream, whose reader takes what follows a stream as the check above
    // does, are read on through the tar reader's own stream from where it stopped: a gzip stream is
    // then decompressed once less. A plain file is read only up to its first byte of data.
    py::object stream = tar.attr("fileobj");
    py::object read = stream.attr("read");
    py::int_ most(kChunk);
    try {
        stream.attr("seek")(py::int_(start));
        tail.skip_to(start);
        for (py::bytes data = read(most); py::len(data) > 0; data = read(most)) {
            tail.see(view(data));
            if (kind.empty() && tail.found()) {
                break;
            }
        }
    } catch (py::error_already_set &error) {
        if (!kind.empty() && stream_failure(kind, error.value())) {
            refuse_stream(filename, kind);
        }
        raise_naming(error, filename);
    }
    return tail;
}

// Refuses the archive when `error` is a failure of its stream or its tar format; otherwise returns,
// to let the error pass. Where the reader was when it failed is not told: some of its failures
// leave its offset at the next header, some past the member it could not finish. With
// `check_stream`, a compressed stream is checked whole before the tar format is blamed: the
// reader may have tripped over what a corrupt stream gave it (zlib's error, reported as its own).
void refuse_failure(const py::object &filename, const std::string &kind,
                    const py::error_already_set &error, bool check_stream = false) {
    if (!kind.empty() && stream_failure(kind, error.value())) {
        refuse_stream(filename, kind);
    }
    if (!format_failure(error.value())) {
        return;
    }
    if (check_stream && !kind.empty()) {
        check_file(filename, kind, py::none());
    }
    // The reader's own errors say what it found ("bad checksum", "unexpected end of data"); the
    // bare ones its parsing lets out speak of Python, not of the archive.
    bool own = is_instance(error.value(), py::module_::import("tarfile").attr("TarError"));
    refuse_damaged(filename, py::none(),
                   own ? cut(py::str(error.value())).cast<std::string>()
                       : "a header that cannot be read");
}

// What reading one archive's headers has cost so far. The tar reader gives every member its own
// copy of the global PAX records and keeps every member until the stream is checked, so what it
// holds is counted over the whole archive, not per header.
struct HeaderCount {
    py::list checked;         // every member the hook gave the reader, in order; its mark too
    int depth = 0;            // headers being read for one member: an extended one, then the next
    long long headers = 0;    // the member's headers read so far
    long long extended = 0;   // the bytes its extended headers state
    long long blocks = 0;     // blocks the member's headers were read one by one in
    long long carried = 0;    // bytes of headers read for all members
    long long held = 0;       // what the members hold, as held_by and count_global measure it
    long long end = -1;       // the size of a plain archive's file, or -1
    py::object size_of;       // sys.getsizeof
    std::vector<PyObject *> values;  // held_by's room, kept from one member to the next
    std::vector<PyObject *> reached;
    py::object offset;        // where the member's first header stands
    long long pax_block = -1;  // the size of the PAX records the reader must read next, or -1
    py::object pax_offset;     // where their header stands
    bool pax_global = false;   // whether they are a global header's
    py::object global_records;  // a global header's records, counted once the reader applied them
    long long global_table = 0;  // the size of the reader's table of global records, as counted
    py::object file;          // the reader's file, its read, and what counts the reads from it
    py::object read;
    py::object counted;
};

// What the members may hold of their headers: twice the bytes the headers carry (a member of a
// `git archive` holds 1.2 to 1.7 times its 512 bytes, by a count that errs upward) and a fixed
// allowance. With 8 MiB more for what reading takes of its own (about 4.5: the tar reader, its
// buffers and a decompressor at usual settings), the process grows by at most twice plus 16 MiB.
constexpr long long kHeldFactor = 2;
constexpr long long kHeldAllowance = 8 << 20;
// The blocks a member's headers may be read in one by one: its header blocks and a sparse map
// (old GNU extension blocks, or a GNU 1.0 map), which no model file needs longer than 1 MiB.
constexpr long long kBlockBound = kHeaderBound / kBlock;
// The reader holds each of a member's extended headers and the header after it until all are read
// (a frame each), so their number and sizes in all are bounded: a PAX header, a global one and both
// GNU long names at kHeaderBound each, and far more headers than any member has.
constexpr long long kChainBound = 4 * kHeaderBound;
constexpr long long kChainHeaders = 64;

// The longest run of digits a PAX header may hold: the tar reader of older Pythons searches a
// header for a record with a pattern that takes time quadratic in such a run, while no name, time
// or size of a model archive comes near it.
constexpr std::size_t kDigitRun = 64;

// A refusal raised from inside the tar reader is told from the reader's own failures by this mark,
// which holds nothing: keeping the refusal itself would keep its traceback, the reader and all it
// read alive with it.
constexpr const char *kMark = "_quorvane_header_refusal";

[[noreturn]] void refuse_headers(const py::object &filename, const std::string &why) {
    py::object refusal = archive_refusal(filename, why);
    refusal.attr(kMark) = py::bool_(true);
    raise_error(refusal);
}

bool header_refused(const py::error_already_set &error) {
    return py::hasattr(error.value(), kMark);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Why the body of a PAX header, as the reader reads it (its stated size in whole blocks), cannot
// be read, or "": records from its first byte, each "LENGTH KEYWORD=VALUE\n" with a length of 1 to
// 20 digits spanning the record, as current tar readers have it, then only NUL to its end, where
// older readers would still search; no run of digits past kDigitRun. Each record's keyword and
// value go to `record_check`, where given, which may refuse it with words of its own.
using RecordCheck = std::function<std::string(std::string_view, std::string_view)>;
std::string unreadable_records(std::string_view data, const RecordCheck &record_check = nullptr) {
    std::size_t run = 0;
    for (char c : data) {
        run = is_digit(c) ? run + 1 : 0;
        if (run > kDigitRun) {
            return "holds a run of more than " + std::to_string(kDigitRun) + " digits";
        }
    }
    const std::string broken = "holds a record that cannot be read";
    std::size_t at = 0;
    while (at < data.size() && data[at] != '\0') {
        std::size_t digits = 0;
        std::size_t length = 0;
        while (digits < 20 && at + digits < data.size() && is_digit(data[at + digits])) {
            // No more than the data is needed: a longer length is refused below however long.
            length = std::min<std::size_t>(length * 10 + (data[at + digits] - '0'), data.size() + 1);
            ++digits;
        }
        if (digits == 0 || at + digits >= data.size() || data[at + digits] != ' ' || length < 5 ||
            length > data.size() - at) {
            return broken;
        }
        std::string_view record = data.substr(at, length);
        std::size_t equals = record.find('=', digits + 1);
        if (record.back() != '\n' || equals == std::string_view::npos || equals == digits + 1) {
            return broken;
        }
        if (record_check) {
            std::string why = record_check(record.substr(digits + 1, equals - digits - 1),
                                           record.substr(equals + 1, length - equals - 2));
            if (!why.empty()) {
                return why;
            }
        }
        at += length;
    }
    if (data.find_first_not_of('\0', at) != std::string_view::npos) {
        return "holds bytes other than NUL after its records";
    }
    return "";
}

// How deep into lists, tuples and dicts a member's values are looked at: a sparse map is a list
// of tuples, the PAX records a dict of strings.
constexpr int kHeldDepth = 8;

// The step in which Python's allocators hand out memory on every platform it runs on here.
constexpr long long kAllocationStep = 16;

// `object` as the process holds it: what sys.getsizeof (`size_of`) says, called directly for most
// of a member's values, rounded up to the allocator's step.
long long size_in_memory(PyObject *size_of, PyObject *object) {
    PyObject *size = PyObject_Vectorcall(size_of, &object, 1, nullptr);
    if (size == nullptr) {
        throw py::error_already_set();
    }
    long long bytes = PyLong_AsLongLong(size);
    Py_DECREF(size);
    if (bytes == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return (bytes + kAllocationStep - 1) / kAllocationStep * kAllocationStep;
}

// What a member names that is its own, by what Python says of it alone: every object among its
// values, and in the lists, tuples and dicts among them, but for None and the booleans, which
// Python has one of, the reader the member names, and the records of the reader's table of global
// records (`globals`) that its copy of them shares. Objects the interpreter happens to share (small
// numbers, short strings) are counted as the member's: the count errs upward, never down.
void reach(PyObject *value, PyObject *globals, PyObject *reader, std::vector<PyObject *> &reached,
           int depth) {
    if (value == Py_None || value == Py_True || value == Py_False || value == reader) {
        return;
    }
    reached.push_back(value);
    if (depth >= kHeldDepth) {
        return;
    }
    if (PyDict_Check(value)) {
        PyObject *key = nullptr;
        PyObject *item = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(value, &at, &key, &item)) {
            PyObject *global = globals != nullptr ? PyDict_GetItemWithError(globals, key) : nullptr;
            PyErr_Clear();
            if (global != item) {
                reach(key, globals, reader, reached, depth + 1);
                reach(item, globals, reader, reached, depth + 1);
            }
        }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
        for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
            reach(item.ptr(), globals, reader, reached, depth + 1);
        }
    }
}

// Adds to `found` an object a member refers to, as the member tells the collector; -1 where it
// cannot, as nothing may be thrown through the interpreter's frames.
int found_value(PyObject *value, void *found) noexcept {
    try {
        static_cast<std::vector<PyObject *> *>(found)->push_back(value);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// What a member holds as the process holds it, as sys.getsizeof measures it: the member, its places
// in the reader's list of members and in the hook's, and each object it reaches (reach) once. Its
// values are those its type's traverse tells the collector (set slots, its __dict__), whatever a
// release names or lays them out; -1 where its name is not among them, as then not all were told.
long long held_by(const py::object &member, const py::object &tar, HeaderCount &count) {
    std::vector<PyObject *> &values = count.values;
    std::vector<PyObject *> &reached = count.reached;
    values.clear();
    reached.clear();
    traverseproc traverse = Py_TYPE(member.ptr())->tp_traverse;
    if (traverse == nullptr) {
        return -1;
    }
    if (traverse(member.ptr(), found_value, &values) != 0) {
        throw std::bad_alloc();  // the one way found_value fails
    }
    py::object name = member.attr("name");
    if (std::find(values.begin(), values.end(), name.ptr()) == values.end()) {
        return -1;
    }
    py::object table = tar.attr("pax_headers");
    PyObject *globals = PyDict_Check(table.ptr()) ? table.ptr() : nullptr;
    auto *type = reinterpret_cast<PyObject *>(Py_TYPE(member.ptr()));
    for (PyObject *value : values) {
        if (value != type) {
            reach(value, globals, tar.ptr(), reached, 0);
        }
    }
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    long long held = size_in_memory(count.size_of.ptr(), member.ptr()) +
                     2 * static_cast<long long>(sizeof(PyObject *));
    for (PyObject *object : reached) {
        held += size_in_memory(count.size_of.ptr(), object);
    }
    return held;
}

// How much more of the memory a member's headers may take the reader, per byte of an extended
// header: a PAX header of many short records becomes a dict and, in newer readers, a list of them.
constexpr std::size_t kRoomPerExtendedByte = 64;

// Reading the headers ran out of memory, at the member at `offset` where it is known.
[[noreturn]] void refuse_headers_out_of_memory(const py::object &filename, const py::object &tar,
                                               const py::object &offset) {
    std::string at = offset.is_none() ? "" : " at byte " + shown_count(offset);
    refuse_out_of_memory(tar, filename, "reading its headers" + at);
}

// How an error the tar reader raised while it read a member's headers ends the unpack.
enum class Failure { none, passed_on, memory, damage };

// Whatever the reader raises there is the archive's refusal at that member, in words of ours that
// no release of the reader changes: running out of memory, or a damaged header. A refusal of ours,
// an error of the file system (with an errno), a failing compressed stream and what is no
// Exception (an interrupt) pass on as they are, for the callers to name.
Failure reading_failure(const py::error_already_set &error, const py::object &tar) {
    if (header_refused(error) || !error.matches(PyExc_Exception)) {
        return Failure::passed_on;
    }
    if (error.matches(PyExc_MemoryError)) {
        return Failure::memory;
    }
    std::string kind = compression(tar);
    bool file_system = error.matches(PyExc_OSError) && !error.value().attr("errno").is_none();
    bool stream = !kind.empty() && stream_failure(kind, error.value());
    return file_system || stream ? Failure::passed_on : Failure::damage;
}

[[noreturn]] void refuse_records(const py::object &filename, const py::object &offset,
                                 const std::string &why) {
    refuse_headers(filename, "its tar stream holds a PAX header at byte " + shown_count(offset) +
                                 " that " + why);
}

// The words of a member whose size would send the reader back before its data.
[[noreturn]] void refuse_leading_back(const py::object &filename, const py::object &offset) {
    refuse_headers(filename, damaged(offset, "a member whose size leads back before its data"));
}

// Whether `value` is a number below 0 as the tar reader reads it, with int().
bool negative_number(std::string_view value) {
    PyObject *text = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                                          "surrogateescape");
    PyObject *number = text != nullptr ? PyLong_FromUnicodeObject(text, 10) : nullptr;
    Py_XDECREF(text);
    if (number == nullptr) {
        PyErr_Clear();
        return false;
    }
    return py::reinterpret_steal<py::int_>(number) < py::int_(0);
}

// Refuses alike on every release, before any reader parses them, the records that some readers
// raise on and others pass over or even seek back by: a size below 0, and a GNU sparse 0.0 offset
// or length that is no run of digits. Gives "" or why the records cannot be read.
std::string record_fault(const py::object &filename, const py::object &member_offset,
                         std::string_view keyword, std::string_view value) {
    if ((keyword == "size" || keyword == "GNU.sparse.size" || keyword == "GNU.sparse.realsize") &&
        negative_number(value)) {
        refuse_leading_back(filename, member_offset);
    }
    if ((keyword == "GNU.sparse.offset" || keyword == "GNU.sparse.numbytes") &&
        (value.empty() || !std::all_of(value.begin(), value.end(), is_digit))) {
        return "holds a record that cannot be read";
    }
    return "";
}

// Where the records of a PAX header do not pass the check as the reader reads them, the check
// fails closed.
constexpr const char *kUnseen = "is read in a way that cannot be checked";

// The class of the file object the reader reads a member's headers through: every byte read there
// passes it. It counts the blocks read one by one, refusing the archive past kBlockBound before
// reading more, and checks a PAX header's records before the reader parses them.
py::object counted_reads(const std::shared_ptr<HeaderCount> &count, const py::object &filename) {
    py::object object = py::module_::import("builtins").attr("object");
    py::object reads = py::module_::import("builtins")
                           .attr("type")("HeaderReads", py::make_tuple(object), py::dict());
    // The count holds the object it reads through: a weak hold back, so that no cycle outlives
    // the archive.
    std::weak_ptr<HeaderCount> weak = count;
    reads.attr("read") = py::cpp_function(
        [weak, filename](const py::object &, const py::object &size) -> py::object {
            std::shared_ptr<HeaderCount> count = weak.lock();
            if (!count) {
                throw py::value_error("the archive's headers were read already");
            }
            if (py::int_(kBlock).equal(size) && ++count->blocks > kBlockBound) {
                refuse_headers(filename, "its tar stream holds a member at byte " +
                                             shown_count(count->offset) +
                                             " whose headers and sparse map run past " +
                                             std::to_string(kBlockBound) + " blocks of " +
                                             std::to_string(kBlock) +
                                             " bytes, more than any model archive needs");
            }
            // The read after a PAX header is of its records, whole: read otherwise, they would
            // pass unchecked.
            long long records = count->pax_block;
            count->pax_block = -1;
            if (records >= 0 && !py::int_(records).equal(size)) {
                refuse_records(filename, count->pax_offset, kUnseen);
            }
            py::object data = count->read(size);
            count->carried += static_cast<long long>(py::len_hint(data));  // 0 for no length
            if (records < 0) {
                return data;
            }
            if (!PyBytes_Check(data.ptr())) {
                refuse_records(filename, count->pax_offset, kUnseen);
            }
            std::string why = unreadable_records(
                view(py::reinterpret_borrow<py::bytes>(data)),
                [&](std::string_view keyword, std::string_view value) {
                    return record_fault(filename, count->offset, keyword, value);
                });
            if (!why.empty()) {
                refuse_records(filename, count->pax_offset, why);
            }
            if (count->pax_global) {
                count->global_records = data;
            }
            return data;
        },
        py::is_method(reads), py::arg("size") = -1);
    // Anything else the reader asks of its file goes to the file itself.
    reads.attr("__getattr__") = py::cpp_function(
        [](const py::object &self, const py::object &name) -> py::object {
            return self.attr("__dict__")["raw"].attr(name);
        },
        py::is_method(reads));
    return reads;
}

// The object of the class `reads` (counted_reads) that reads from the reader's file, made once
// per file; None where the reader has no file of its own.
void count_reads(HeaderCount &count, const py::object &tar, const py::object &reads) {
    py::object file = py::getattr(tar, "fileobj", py::none());
    if (file.is(count.file) || file.is(count.counted)) {
        return;
    }
    count.file = file;
    count.counted = py::none();
    if (file.is_none()) {
        return;
    }
    count.read = file.attr("read");
    count.counted = reads();
    py::object own = count.counted.attr("__dict__");
    own["raw"] = file;
    own["tell"] = file.attr("tell");  // asked for each header: found at once
}

// While a member's headers are read: one level deeper, and the reader reading through `counted`
// unless it is None; both are put back however the reading ends.
class ReadingMember {
public:
    ReadingMember(HeaderCount &count, const py::object &tar, const py::object &counted)
        : count_(count), tar_(tar) {
        if (!counted.is_none()) {
            file_ = count.file;
            tar.attr("fileobj") = counted;
        }
        ++count.depth;
    }
    ~ReadingMember() {
        --count_.depth;
        if (file_) {
            PyObject_SetAttrString(tar_.ptr(), "fileobj", file_.ptr());
            PyErr_Clear();
        }
    }
    ReadingMember(const ReadingMember &) = delete;
    ReadingMember &operator=(const ReadingMember &) = delete;

private:
    HeaderCount &count_;
    py::object tar_;
    py::object file_;
};

// The size of the file a plain archive is read from, where the tar reader reads one; -1 for a
// compressed stream or a file object that is no file.
long long plain_end(const py::object &tar) {
    py::object file = py::getattr(tar, "fileobj", py::none());
    if (file.is_none() || !compression(tar).empty()) {
        return -1;
    }
    try {
        py::object size = module_name("os").attr("fstat")(file.attr("fileno")()).attr("st_size");
        return size.cast<long long>();
    } catch (py::error_already_set &) {
        return -1;
    }
}

// Where a reader keeps the members the hook gave it, so that one the reader made otherwise is seen.
constexpr const char *kChecked = "_quorvane_members_checked";
constexpr const char *kUnchecked = "its members are read in a way that cannot be checked";

// Starts the count afresh for a reader not yet counted (tarfile.open makes one per compression it
// tries, a new one perhaps at the address of one let go), marking it with the count's own list of
// members checked, which nothing else holds. Called for each member before its headers are learnt.
void count_reader(HeaderCount &count, const py::object &tar) {
    if (py::getattr(tar, kChecked, py::none()).is(count.checked)) {
        return;
    }
    count = HeaderCount();
    tar.attr(kChecked) = count.checked;
    count.size_of = py::module_::import("sys").attr("getsizeof");
    count.global_table = size_in_memory(count.size_of.ptr(), tar.attr("pax_headers").ptr());
    count.end = plain_end(tar);
}

// Counts once what a global PAX header put in the reader's table of global records, which every
// member after it copies but shares the keywords and values of: each keyword and value its records
// set, and what the table grew by.
void count_global(HeaderCount &count, const py::object &tar) {
    if (!count.global_records) {
        return;
    }
    py::bytes records = py::reinterpret_steal<py::bytes>(count.global_records.release());
    py::object table = tar.attr("pax_headers");
    std::string errors = py::str(tar.attr("errors")).cast<std::string>();
    // The reader decodes a keyword as UTF-8, and where it is no UTF-8 with the reader's handler.
    unreadable_records(view(records), [&](std::string_view keyword, std::string_view) {
        PyObject *key = PyUnicode_DecodeUTF8(
            keyword.data(), static_cast<Py_ssize_t>(keyword.size()), errors.c_str());
        if (key != nullptr) {
            py::object name = py::reinterpret_steal<py::object>(key);
            count.held += size_in_memory(count.size_of.ptr(), name.ptr());
            PyObject *value = PyDict_GetItemWithError(table.ptr(), key);
            if (value != nullptr) {
                count.held += size_in_memory(count.size_of.ptr(), value);
            }
        }
        PyErr_Clear();
        return std::string();
    });
    long long size = size_in_memory(count.size_of.ptr(), table.ptr());
    count.held += std::max(0LL, size - count.global_table);
    count.global_table = std::max(count.global_table, size);
}

// The TarInfo class the tar reader reads the archive's headers through: the reader's own, but for
// the bounds of what reading headers may cost and the checks of every number it moves by. Refused
// before the reader reads or seeks by them: an extended header (PAX or GNU long name) of a negative
// size or past kHeaderBound, PAX records that fail their check wherever the header stands, and a
// size that leads back before a member's data or past the end of a plain archive's file. Refused
// as they are read: a member's headers past kChainBound, kChainHeaders or kBlockBound, what all
// members hold past kHeldFactor times the bytes their headers carry plus kHeldAllowance, and
// running out of memory.
py::object bounded_headers(const py::object &filename) {
    py::object base = py::module_::import("tarfile").attr("TarInfo");
    py::dict body;
    body["__slots__"] = py::tuple();  // members as large as the reader's own
    py::object headers =
        py::module_::import("builtins").attr("type")("TarInfo", py::make_tuple(base), body);
    py::object process = base.attr("_proc_member");
    auto count = std::make_shared<HeaderCount>();
    py::object reads = counted_reads(count, filename);
    headers.attr("_proc_member") = py::cpp_function(
        [process, filename, count, reads](const py::object &self,
                                          const py::object &tar) -> py::object {
            if (count->depth == 0) {
                count_reader(*count, tar);
            }
            // A header reached with the records of the PAX header before it unread: they were
            // read where the check does not see them.
            if (count->pax_block >= 0) {
                refuse_records(filename, count->pax_offset, kUnseen);
            }
            // A global header's records are read just before the header after it, which every
            // global header has: they are counted here, before the member after them is measured.
            count_global(*count, tar);
            std::string type = py::bytes(self.attr("type"));
            bool pax = type == "x" || type == "X" || type == "g";
            const char *kind = type == "g"   ? "a global PAX header"
                               : pax         ? "a PAX header"
                               : type == "L" ? "a GNU long name header"
                               : type == "K" ? "a GNU long link name header"
                                             : nullptr;
            py::object offset = self.attr("offset");
            py::object first = count->depth > 0 ? count->offset : offset;  // its member's start
            py::object size = self.attr("size");
            if (kind != nullptr && size < py::int_(0)) {
                refuse_headers(filename, damaged(offset, std::string(kind) + " of " +
                                                             shown_count(size) + " bytes"));
            }
            if (kind != nullptr && size > py::int_(kHeaderBound)) {
                refuse_headers(filename, std::string("its tar stream holds ") + kind + " of " +
                                             shown_count(size) + " bytes at byte " +
                                             shown_count(offset) +
                                             ", more than any model archive needs (at most " +
                                             std::to_string(kHeaderBound) + " bytes)");
            }
            // The size the reader moves by to the next header: newer readers raise on one below 0,
            // older ones go back by it. Refused before either sees it, alike on every release.
            if (kind == nullptr && size < py::int_(0)) {
                refuse_leading_back(filename, first);
            }
            long long extended = kind != nullptr ? size.cast<long long>() : 0;
            if (!room_for(kRoom + kRoomPerExtendedByte * static_cast<std::size_t>(extended))) {
                refuse_headers_out_of_memory(filename, tar, first);
            }
            auto refuse_member = [&](const std::string &why) {
                refuse_headers(filename, "its tar stream holds a member at byte " +
                                             shown_count(count->offset) + why);
            };
            // Learnt last, once nothing more can start the count afresh, and used by the next read.
            auto expect_records = [&] {
                if (!pax) {
                    return;
                }
                if (!count->counted || count->counted.is_none()) {
                    refuse_records(filename, offset, kUnseen);
                }
                count->pax_block = (extended + kBlock - 1) / kBlock * kBlock;
                count->pax_offset = offset;
                count->pax_global = type == "g";
            };
            auto read_unchecked = [&] {
                if (count->pax_block >= 0) {
                    count->pax_block = -1;
                    refuse_records(filename, count->pax_offset, kUnseen);
                }
            };
            if (count->depth > 0) {  // a header after an extended one: counted with its member
                if (++count->headers > kChainHeaders) {
                    refuse_member(" with more than " + std::to_string(kChainHeaders) +
                                  " headers, more than any model archive needs");
                }
                count->extended += extended;
                if (count->extended > kChainBound) {
                    refuse_member(" whose extended headers hold " +
                                  std::to_string(count->extended) +
                                  " bytes in all, more than any model archive needs (at most " +
                                  std::to_string(kChainBound) + " bytes)");
                }
                expect_records();
                py::object member = process(self, tar);
                read_unchecked();
                return member;
            }
            // A member's own header reads nothing more; an extended or old GNU sparse header
            // reads on through the counted reads.
            bool reads_on = kind != nullptr || type == "S";
            if (reads_on) {
                count_reads(*count, tar, reads);
            }
            py::object member;
            Failure failure = Failure::none;
            count->offset = offset;
            count->headers = 1;
            count->extended = extended;
            count->blocks = 0;
            count->carried += kBlock;  // the header block the reader has read already
            try {
                ReadingMember reading(*count, tar,
                                      reads_on ? count->counted : py::object(py::none()));
                expect_records();
                member = process(self, tar);
                read_unchecked();
            } catch (py::error_already_set &error) {
                count->pax_block = -1;
                count->global_records = py::object();
                failure = reading_failure(error, tar);
                if (failure == Failure::passed_on) {
                    throw;
                }
            } catch (const std::bad_alloc &) {
                failure = Failure::memory;
            }
            // Refused once the error and what its frames held are let go.
            if (failure == Failure::memory) {
                refuse_headers_out_of_memory(filename, tar, offset);
            }
            if (failure == Failure::damage) {
                std::string compressed = compression(tar);
                if (!compressed.empty()) {  // a stream failing its check is what tripped the reader
                    check_file(filename, compressed, py::none());
                }
                refuse_headers(filename, damaged(offset, "a header that cannot be read"));
            }
            count->checked.append(member);
            // The reader looks for the next header where the member's data ends, a number the
            // archive states: not before the data, or the reader would read the member's headers
            // again, for ever where it comes back to them; nor past the end of a plain archive's
            // file, where some file systems refuse the seek (ext4 past 16 TiB) and others let the
            // reader find the end of its data. Past 2^63 no seek is tried, on any file system.
            py::object next = tar.attr("offset");
            if (next < member.attr("offset_data")) {
                refuse_leading_back(filename, offset);
            }
            if (count->end >= 0 && next > py::int_(count->end) &&
                next <= py::int_(std::numeric_limits<long long>::max())) {
                refuse_headers(filename, damaged(py::none(), "unexpected end of data"));
            }
            long long held = held_by(member, tar, *count);
            if (held < 0) {
                refuse_headers(filename, kUnchecked);
            }
            count->held += held;
            if (count->held > kHeldFactor * count->carried + kHeldAllowance) {
                refuse_headers(
                    filename,
                    "its tar stream gives its members " + std::to_string(count->held) +
                        " bytes, as Python holds them, by byte " + shown_count(offset) +
                        ", more than any model archive needs (at most twice the " +
                        std::to_string(count->carried) + " bytes its headers carry plus " +
                        std::to_string(kHeldAllowance) + ")");
            }
            return member;
        },
        py::is_method(headers));
    return headers;
}


}  // namespace

[[noreturn]] void refuse_archive(const py::object &filename, const std::string &why) {
    raise_error(archive_refusal(filename, why));
}

std::string shown_name(const py::object &name, std::size_t most) {
    py::str text = py::str(name);
    std::size_t length = py::len(text);
    std::string shown = py::repr(cut(text, most)).cast<std::string>();
    if (length > most) {
        shown += " (a name of " + std::to_string(length) + " characters)";
    }
    return shown;
}

std::string shown_count(const py::object &value) {
    std::string digits = py::str(value).cast<std::string>();
    constexpr std::size_t kEnd = 12;
    if (digits.size() <= 3 * kEnd) {
        return digits;
    }
    return digits.substr(0, kEnd) + "..." + digits.substr(digits.size() - kEnd) + " (a number of " +
           std::to_string(digits.size()) + " digits)";
}

[[noreturn]] void raise_naming(py::error_already_set &error, const py::object &place) {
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

// The tar reader's probe lets out the EOFError of a gzip stream cut short in its first block; the
// bzip2 and xz readers make theirs a "not an archive". Either is refused as damaged: a file named
// as a compressed tar archive, in that compression, is checked whole when the reader turns it down.
py::object open_archive(const py::object &filename) {
    try {
        py::object headers = bounded_headers(filename);
        return module_name("tarfile").attr("open")(filename, py::arg("tarinfo") = headers);
    } catch (py::error_already_set &error) {
        if (header_refused(error) || error.matches(PyExc_MemoryError)) {
            throw;  // running out of memory is refused by the caller, once the error is let go
        }
        if (is_instance(error.value(), py::module_::import("tarfile").attr("TarError"))) {
            std::string kind = named_compression(filename);
            if (!kind.empty()) {
                Tail ignored(0);
                check_compressed(filename, kind, ignored);
            }
            return py::none();
        }
        refuse_failure(filename, "gzip", error);
        raise_naming(error, filename);
    }
}

void refuse_reader_failure(const py::object &tar, const py::object &filename,
                           const py::error_already_set &error) {
    refuse_failure(filename, compression(tar), error);
}

py::list read_whole_archive(const py::object &tar, const py::object &filename,
                            const std::function<void(const py::list &)> &vet) {
    std::string kind = compression(tar);
    py::list members;
    bool ran_out = false;
    try {
        members = tar.attr("getmembers")();
    } catch (py::error_already_set &error) {
        if (header_refused(error)) {
            throw;
        }
        ran_out = error.matches(PyExc_MemoryError);
        if (!ran_out) {
            refuse_failure(filename, kind, error, /*check_stream=*/true);
            raise_naming(error, filename);
        }
    }
    // Refused once the error and what its frames held are let go.
    if (ran_out) {
        refuse_headers_out_of_memory(filename, tar, py::none());
    }
    // A reader that made a member without the hook read its headers unchecked.
    py::object checked = py::getattr(tar, kChecked, py::none());
    bool all_checked = PyList_Check(checked.ptr()) && py::len(checked) == py::len(members);
    for (std::size_t at = 0; all_checked && at < py::len(members); ++at) {
        all_checked = PyList_GET_ITEM(checked.ptr(), at) == PyList_GET_ITEM(members.ptr(), at);
    }
    if (!all_checked) {
        refuse_archive(filename, kUnchecked);
    }
    Tail tail = check_file(filename, kind, tar);
    // A member's own fault is named before the damage it may cause after it (a negative size
    // makes the reader look for the next header inside the data).
    vet(members);
    tail.refuse_damage(filename);
    return members;
}

// What the reader holds is let go first, so that the refusal itself can be made.
[[noreturn]] void refuse_out_of_memory(const py::object &tar, const py::object &filename,
                                       const std::string &doing) {
    if (!tar.is_none() && PyObject_SetAttrString(tar.ptr(), "members", py::list().ptr()) != 0) {
        PyErr_Clear();
    }
    refuse_headers(filename, doing + " ran out of memory");
}

bool room_for(std::size_t bytes) {
    rlimit space{};
    rlimit data{};
    if (getrlimit(RLIMIT_AS, &space) != 0 || getrlimit(RLIMIT_DATA, &data) != 0 ||
        (space.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY)) {
        return true;
    }
    // Writable and private, as the heap is, so that both limits count it; no page is touched.
    void *trial = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (trial == MAP_FAILED) {
        return false;
    }
    munmap(trial, bytes);
    return true;
}

}  // namespace qv
