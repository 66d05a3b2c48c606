// Reading a tar archive whole before anything is written: its compressed stream to the end and its
// tar stream past the last member, so that damage anywhere refuses the archive instead of dropping
// the members after it.
#include "core/errors.hpp"
#include "core/module_names.hpp"
#include "import/tar_archive.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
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

[[noreturn]] void refuse_damaged(const py::object &filename, const py::object &offset,
                                 const std::string &reason) {
    std::string at = offset.is_none() ? "" : " at byte " + py::str(offset).cast<std::string>();
    refuse_archive(filename, "its tar stream is damaged" + at + " (" + reason + ")");
}

// Refuses the archive when `error` is a failure of its stream or its tar format; otherwise returns,
// to let the error pass. Where the reader was when it failed is not told: some of its failures
// leave its offset at the next header, some past the member it could not finish.
void refuse_failure(const py::object &filename, const std::string &kind,
                    const py::error_already_set &error) {
    if (!kind.empty() && stream_failure(kind, error.value())) {
        refuse_stream(filename, kind);
    }
    if (!format_failure(error.value())) {
        return;
    }
    // The reader's own errors say what it found ("bad checksum", "unexpected end of data"); the
    // bare ones its parsing lets out speak of Python, not of the archive.
    bool own = is_instance(error.value(), py::module_::import("tarfile").attr("TarError"));
    refuse_damaged(filename, py::none(),
                   own ? cut(py::str(error.value())).cast<std::string>()
                       : "a header that cannot be read");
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
    // member: an unreadable header where the reader stopped, or data after the blocks of NULs. A
    // stream that ends before a whole end-of-archive block was cut short where more members may
    // have followed.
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

// Decompresses the whole file, each stream to its end and checksum. After a stream may follow
// another stream of the same compression or NUL padding up to the end of the file (for xz in
// multiples of four bytes, as its format has it); anything else is a corrupt stream, in all three
// compressions alike.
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

// The compression a file is named for (".tgz", ".tar.gz", ".tar.bz2", ".tar.xz") when its first bytes
// are that compression's mark, or "".
std::string named_compression(const py::object &filename) {
    struct Form {
        const char *kind;
        std::vector<const char *> suffixes;
        std::string_view mark;
    };
    static const Form forms[] = {
        {"gzip", {".tgz", ".tar.gz"}, std::string_view("\x1f\x8b", 2)},
        {"bzip2", {".tar.bz2"}, std::string_view("BZh", 3)},
        {"xz", {".tar.xz"}, std::string_view("\xfd" "7zXZ\0", 6)},
    };
    for (const Form &form : forms) {
        for (const char *suffix : form.suffixes) {
            if (py::bool_(filename.attr("endswith")(suffix))) {
                RawFile file(filename);
                py::bytes start = file.read();
                return view(start).substr(0, form.mark.size()) == form.mark ? form.kind : "";
            }
        }
    }
    return "";
}

// Checks the file whole, refusing a failing stream at once; gives what the tar stream holds past
// where the tar reader stopped (with `tar` None: the compressed stream alone).
Tail check_file(const py::object &filename, const std::string &kind, const py::object &tar) {
    long long start = std::numeric_limits<long long>::max();
    py::object from = tar.is_none() ? py::object(py::none()) : tar.attr("offset");
    if (!from.is_none() && from < py::int_(start)) {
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

// What reading one archive's headers has cost so far. The tar reader gives every member its own
// copy of the global PAX records and keeps every member until the stream is checked, so what it
// holds is counted over the whole archive, not per header.
struct HeaderCount {
    PyObject *tar = nullptr;  // the reader counted, compared by identity only
    int depth = 0;            // headers being read for one member: an extended one, then the next
    long long headers = 0;    // the member's headers read so far
    long long extended = 0;   // the bytes its extended headers state
    long long blocks = 0;     // blocks the member's headers were read one by one in
    long long carried = 0;    // bytes of headers read for all members
    long long held = 0;       // what the members hold of them, as held_by counts it
    py::object offset;        // where the member's first header stands
    py::object refused;       // a refusal raised inside the reader, to be kept on the class
    py::object file;          // the reader's file, its read, and what counts the reads from it
    py::object read;
    py::object counted;
};

// What Python holds for one PAX record of a member, beside its text, and for one sparse map entry
// (a tuple of two numbers).
constexpr long long kRecordCost = 64;
constexpr long long kSparseEntryCost = 128;
// What the members may hold of their headers beyond the bytes the headers carry: a global PAX
// header of a few records repeated over tens of thousands of members stays far below it.
constexpr long long kHeldAllowance = 16 << 20;
// The blocks a member's headers may be read in one by one: its header blocks and a sparse map
// (old GNU extension blocks, or a GNU 1.0 map), which no model file needs longer than 1 MiB.
constexpr long long kBlockBound = kHeaderBound / kBlock;
// A member's headers: the reader reads each extended header's data and the header after it
// before it lets go of any (a frame each), so their number and their sizes in all are bounded: a
// PAX header, a global one and both GNU long names at kHeaderBound each, and far more headers than
// any member has.
constexpr long long kChainBound = 4 * kHeaderBound;
constexpr long long kChainHeaders = 64;

long long length_of(py::handle text) {
    Py_ssize_t length = PyObject_Length(text.ptr());
    if (length < 0) {
        PyErr_Clear();
        return 0;
    }
    return length;
}

// What a member read from the archive holds of its headers: its PAX records (the global ones
// included, as the reader copies them into each member) and its sparse map.
long long held_by(const py::object &member) {
    long long cost = 0;
    py::object records = py::getattr(member, "pax_headers", py::none());
    if (PyDict_Check(records.ptr())) {
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(records.ptr(), &at, &key, &value)) {
            cost += kRecordCost + length_of(key) + length_of(value);
        }
    }
    py::object sparse = py::getattr(member, "sparse", py::none());
    if (!sparse.is_none()) {
        cost += kSparseEntryCost * length_of(sparse);
    }
    return cost;
}

// The refusal of an archive whose headers ran the process out of memory, made after what the
// reader holds was let go, so that the refusal itself can be made.
py::object memory_refusal(const py::object &filename, const py::object &tar,
                          const py::object &offset) {
    if (!tar.is_none() && PyObject_SetAttrString(tar.ptr(), "members", py::list().ptr()) != 0) {
        PyErr_Clear();
    }
    std::string at = offset.is_none() ? "" : " at byte " + shown_count(offset);
    return archive_refusal(filename, "reading its headers" + at + " ran out of memory");
}

// The class of the file object the reader reads a member's headers through, which counts the
// blocks read one by one and refuses the archive past kBlockBound before reading more.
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
                count->refused = archive_refusal(
                    filename, "its tar stream holds a member at byte " +
                                  shown_count(count->offset) +
                                  " whose headers and sparse map run past " +
                                  std::to_string(kBlockBound) + " blocks of " +
                                  std::to_string(kBlock) +
                                  " bytes, more than any model archive needs");
                raise_error(count->refused);
            }
            py::object data = count->read(size);
            count->carried += length_of(data);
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

// While a member's headers are read, the reader reads through `counted`; its own file is put
// back however the reading ends.
class ReadsCounted {
public:
    ReadsCounted(const py::object &tar, const py::object &file, const py::object &counted)
        : tar_(tar) {
        if (counted.is_none()) {
            return;
        }
        file_ = file;
        tar.attr("fileobj") = counted;
    }
    ~ReadsCounted() {
        if (file_) {
            PyObject_SetAttrString(tar_.ptr(), "fileobj", file_.ptr());
            PyErr_Clear();
        }
    }
    ReadsCounted(const ReadsCounted &) = delete;
    ReadsCounted &operator=(const ReadsCounted &) = delete;

private:
    py::object tar_;
    py::object file_;
};

// One more level of `depth` while it lives: the headers of one member being read.
class Within {
public:
    explicit Within(int &depth) : depth_(depth) { ++depth_; }
    ~Within() { --depth_; }
    Within(const Within &) = delete;
    Within &operator=(const Within &) = delete;

private:
    int &depth_;
};

// The TarInfo class the tar reader reads the archive's headers through: the reader's own, but for
// the bounds of what reading headers may cost. An extended header (PAX or GNU long name) larger
// than kHeaderBound is refused before the reader reads it into memory; a member whose extended
// headers pass kChainBound in all or whose headers pass kChainHeaders in number, or whose headers
// read block by block (a sparse map) pass kBlockBound, is refused as they are read; what all
// members hold of their headers is refused past the bytes the headers carry plus kHeldAllowance;
// and a MemoryError while reading them is the archive's refusal. A refusal is kept on the class,
// so that it passes unchanged through the handlers of the reader's own failures.
py::object bounded_headers(const py::object &filename) {
    py::object base = py::module_::import("tarfile").attr("TarInfo");
    py::dict body;
    body["refused"] = py::none();
    py::object headers =
        py::module_::import("builtins").attr("type")("TarInfo", py::make_tuple(base), body);
    py::object process = base.attr("_proc_member");
    auto count = std::make_shared<HeaderCount>();
    py::object reads = counted_reads(count, filename);
    headers.attr("_proc_member") = py::cpp_function(
        [process, filename, count, reads](const py::object &self,
                                          const py::object &tar) -> py::object {
            py::object type_of = py::type::of(self);
            std::string type = py::bytes(self.attr("type"));
            const char *kind = type == "x" || type == "X" ? "a PAX header"
                               : type == "g"              ? "a global PAX header"
                               : type == "L"              ? "a GNU long name header"
                               : type == "K"              ? "a GNU long link name header"
                                                          : nullptr;
            py::object size = self.attr("size");
            if (kind != nullptr && size > py::int_(kHeaderBound)) {
                py::object refusal = archive_refusal(
                    filename, std::string("its tar stream holds ") + kind + " of " +
                                  shown_count(size) + " bytes at byte " +
                                  shown_count(self.attr("offset")) +
                                  ", more than any model archive needs (at most " +
                                  std::to_string(kHeaderBound) + " bytes)");
                type_of.attr("refused") = refusal;
                raise_error(refusal);
            }
            // Refused while the member's headers are read, and kept on the class.
            auto refuse_member = [&](const std::string &why) {
                count->refused = archive_refusal(
                    filename,
                    "its tar stream holds a member at byte " + shown_count(count->offset) + why);
                type_of.attr("refused") = count->refused;
                raise_error(count->refused);
            };
            if (count->depth > 0) {  // a header after an extended one: counted with its member
                if (++count->headers > kChainHeaders) {
                    refuse_member(" with more than " + std::to_string(kChainHeaders) +
                                  " headers, more than any model archive needs");
                }
                if (kind != nullptr) {
                    count->extended += size.cast<long long>();
                    if (count->extended > kChainBound) {
                        refuse_member(" whose extended headers hold " +
                                      std::to_string(count->extended) +
                                      " bytes in all, more than any model archive needs (at most " +
                                      std::to_string(kChainBound) + " bytes)");
                    }
                }
                return process(self, tar);
            }
            if (count->tar != tar.ptr()) {  // the reader opening the file anew
                *count = HeaderCount();
                count->tar = tar.ptr();
            }
            // A member's own header reads nothing more; an extended or old GNU sparse header
            // reads on through the counted reads.
            bool reads_on = kind != nullptr || type == "S";
            if (reads_on) {
                count_reads(*count, tar, reads);
            }
            py::object offset = self.attr("offset");
            py::object member;
            count->offset = offset;
            count->headers = 1;
            count->extended = kind != nullptr ? size.cast<long long>() : 0;
            count->blocks = 0;
            count->carried += kBlock;  // the header block the reader has read already
            try {
                ReadsCounted counted(tar, count->file,
                                     reads_on ? count->counted : py::object(py::none()));
                Within within(count->depth);
                member = process(self, tar);
            } catch (py::error_already_set &error) {
                if (count->refused && error.value().is(count->refused)) {
                    type_of.attr("refused") = count->refused;
                } else if (error.matches(PyExc_MemoryError)) {
                    py::object refusal = memory_refusal(filename, tar, offset);
                    type_of.attr("refused") = refusal;
                    raise_error(refusal);
                }
                throw;
            }
            count->held += held_by(member);
            if (count->held > count->carried + kHeldAllowance) {
                py::object refusal = archive_refusal(
                    filename,
                    "its tar stream gives its members " + std::to_string(count->held) +
                        " bytes of header records and sparse map entries by byte " +
                        shown_count(offset) + ", more than any model archive needs (at most the " +
                        std::to_string(count->carried) + " bytes its headers carry plus " +
                        std::to_string(kHeldAllowance) +
                        "; a global PAX header counts once for every member it applies to)");
                type_of.attr("refused") = refusal;
                raise_error(refusal);
            }
            return member;
        },
        py::is_method(headers));
    return headers;
}

// Whether `error` is a refusal raised while the headers were read through `headers`.
bool header_refused(const py::object &headers, const py::error_already_set &error) {
    py::object refused = py::getattr(headers, "refused", py::none());
    return !refused.is_none() && error.value().is(refused);
}

}  // namespace

py::object archive_refusal(const py::object &filename, const std::string &why) {
    std::string message = "Refusing to unpack tar archive " + shown_name(filename, kShownShort) +
                          ": " + why + "; nothing was extracted";
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
}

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
// bzip2 and xz readers turn theirs into a "not an archive". Either is refused as a damaged archive:
// a file named as a compressed tar archive, in that compression, is checked whole when the reader
// turns it down.
py::object open_archive(const py::object &filename) {
    py::object headers = bounded_headers(filename);
    try {
        return module_name("tarfile").attr("open")(filename, py::arg("tarinfo") = headers);
    } catch (py::error_already_set &error) {
        if (header_refused(headers, error)) {
            throw;
        }
        if (error.matches(PyExc_MemoryError)) {
            raise_error(memory_refusal(filename, py::none(), py::none()));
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
    try {
        members = tar.attr("getmembers")();
    } catch (py::error_already_set &error) {
        if (header_refused(tar.attr("tarinfo"), error)) {
            throw;
        }
        if (error.matches(PyExc_MemoryError)) {
            raise_error(memory_refusal(filename, tar, py::none()));
        }
        if (!kind.empty() && stream_failure(kind, error.value())) {
            refuse_stream(filename, kind);
        }
        if (!format_failure(error.value())) {
            raise_naming(error, filename);
        }
        // The tar reader may have tripped over what a corrupt stream gave it (zlib's error, which
        // it reports as its own, or a broken header): the stream is checked first.
        if (!kind.empty()) {
            check_file(filename, kind, py::none());
        }
        refuse_failure(filename, kind, error);
        throw;
    }
    Tail tail = check_file(filename, kind, tar);
    // A member's own fault is named before the damage it may cause after it (a negative size
    // makes the reader look for the next header inside the data).
    vet(members);
    tail.refuse_damage(filename);
    return members;
}

}  // namespace qv
