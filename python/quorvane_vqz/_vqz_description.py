"""The layout of model.json checked on its bytes, before they are decoded and parsed.

Parsed JSON takes up to 25 times the memory of its text (an empty list is 2 bytes of text and 56 of
memory), so that a description the reader refuses only once it is parsed could cost far more than
the member states. The check walks the bytes as the format lays them out: every list and object
must stand where the format allows one, under keys the format knows (those its version has, each
one of them), and node names, edges, inputs and outputs must name nodes; it builds no value larger
than a string or a number of the text, and stops at the first part it refuses, which the message
shows cut short. The rules it applies are those the reader applies to the parsed values (in
_vqz_format), in the same words. What passes is decoded and parsed whole, and costs what the graph
it describes costs.

Most nodes are matched whole by one expression; the others, and every part refused, are walked a
token at a time."""

import codecs
import json
import re
from collections import deque
from json.decoder import scanstring

import numpy as np

from ._vqz_format import (DATA_KEYS, DESCRIPTION, MAX_DEPTH, NODE_KEYS, TOP_KEYS, TOP_KEYS_OF, VERSION, _MAX_RANK,
                          _format_fault, _given_twice, _keys_fault, _placement_fault, _shown, _show, _tag_fault,
                          _too_deep, _unknown_key, _version_fault)

_TOP_KEYS = frozenset(TOP_KEYS)

_S = r"[ \t\n\r]*"
# Python's expressions keep a record of every pass through a repeated group, about 800 bytes each:
# the expressions that match whole parts repeat a group at most _PASSES times, so that a part they
# do not match whole is walked a token at a time instead.
_PASSES = 63
# Strings without escapes, as names are; the others are walked a token at a time.
_STRING = r'"[^"\\\x00-\x1f]*"'
# Integers of more digits are walked a token at a time, where Python's own limit on them refuses them.
_DIGITS = 4000
_INTEGER = rf"-?(?:0|[1-9][0-9]{{0,{_DIGITS - 1}}})"
_NUMBER = _INTEGER + r"(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?"
# What Python's JSON reads besides JSON's own values: NaN and the infinities, as json.dumps writes them.
_OTHER = rf"(?:{_NUMBER}|true|false|null|NaN|-?Infinity)"
_PLAIN = rf"(?:{_STRING}|{_OTHER})"
_FLAT = rf"\[{_S}(?:{_PLAIN}{_S}(?:,{_S}{_PLAIN}{_S}){{0,{_PASSES}}})?\]"
_TAGGED = rf'\{{{_S}(?:"(?:array|scalar|dtype|type)"{_S}:{_S}{_STRING}|"tuple"{_S}:{_S}{_FLAT}){_S}\}}'
_VALUE = rf"(?:{_PLAIN}|{_FLAT}|{_TAGGED})"
_ENTRY = rf"{_STRING}{_S}:{_S}{_VALUE}{_S}"
# A node as the writer writes it, whose record holds plain values, flat lists and tagged names.
_NODE = (rf'\{{{_S}"name"{_S}:{_S}({_STRING}){_S},{_S}"record"{_S}:{_S}'
         rf"\{{{_S}(?:{_ENTRY}(?:,{_S}{_ENTRY}){{0,{_PASSES}}})?\}}{_S}\}}")
_EDGE = rf"\[{_S}({_STRING}){_S},{_S}({_STRING}){_S}\]"
# An item of a list and what follows it: a comma, or the list's end.
_NEXT = rf"{_S}(?:,{_S}|\])"
_NODE_NEXT = re.compile((_NODE + _NEXT).encode())
_EDGE_NEXT = re.compile((_EDGE + _NEXT).encode())
# Offsets and sizes as the format allows them; others (-1, 1.0, -0) are walked a token at a time.
_NATURAL = rf"(?:0|[1-9][0-9]{{0,{_DIGITS - 1}}})"
_SHAPE = rf"\[{_S}(?:{_NATURAL}{_S}(?:,{_S}{_NATURAL}{_S}){{0,{_MAX_RANK - 1}}})?\]"
_PLACE = rf"\[{_S}{_NATURAL}{_S},{_S}{_SHAPE}{_S}\]"
# A placement of an array in "arrays" and what follows it: a comma, or the object's end.
_PLACE_NEXT = re.compile(rf"{_STRING}{_S}:{_S}{_PLACE}{_S}(?:,{_S}|\}})".encode())
_OTHER_VALUE = re.compile(_OTHER.encode())
_FLAT_LIST = re.compile(_FLAT.encode())
_SPACE = re.compile(_S.encode())
_NUMBER_CHARS = re.compile(rb"[-+.0-9A-Za-z]*")  # as far as a number, or a word that is none, reaches
_CHUNK = 1 << 20  # bytes looked at a time where a position is counted in characters
_QUOTE = re.compile(b'"')
_BRACKET_OR_QUOTE = re.compile(rb'[\[\]{}"]')
_VALUE_STARTS = frozenset(bytes([char]) for char in b'[{"-0123456789tfnNI')  # what a JSON value may start with


def _trailing_comma(text, words):
    """How Python's JSON parser refuses the comma before the end of `text`: its words, and whether it
    names the comma's place (from Python 3.13 on) or the end's, where earlier ones say `words`."""
    try:
        json.loads(text)
    except json.JSONDecodeError as exc:
        return exc.msg, exc.pos == text.index(",")
    return words, False


_TRAILING_COMMA = {
    b"]": _trailing_comma("[0 , ]", "Expecting value"),
    b"}": _trailing_comma('{"a": 0 , }', "Expecting property name enclosed in double quotes"),
}


class _Cut:
    """A value shown in a message in place of one whose rest is not read: shows as reprlib shows
    what it cannot show whole."""

    def __repr__(self):
        return "..."


class _Undecodable(UnicodeDecodeError):
    """The error decoding a chunk of the text gives, told at its place in the whole text, as
    decoding the text whole tells it."""

    def __init__(self, exc, offset):
        super().__init__(exc.encoding, exc.object, exc.start, exc.end, exc.reason)
        self.offset = offset

    def __str__(self):
        start = self.start + self.offset
        if self.end == self.start + 1:
            return (f"'{self.encoding}' codec can't decode byte 0x{self.object[self.start]:02x} in position "
                    f"{start}: {self.reason}")
        return (f"'{self.encoding}' codec can't decode bytes in position {start}-{self.end - 1 + self.offset}: "
                f"{self.reason}")


def _token(name):
    """A node name as the expressions match it in the bytes: in quotes, escaping nothing."""
    return b'"' + name.encode("utf-8", "surrogatepass") + b'"'


def _name_of(token):
    return token[1:-1].decode("utf-8", "replace")


class _Layout:
    """Walks the bytes of model.json as the format lays them out; raises `error` naming the first
    part the format does not allow, or JSONDecodeError where the text is no JSON."""

    def __init__(self, data, error):
        self.text = memoryview(data).cast("B")
        self.error = error
        self.pos = 0  # where the walk stands: after the last value walked
        self.names = None  # the node names (as _token gives them), once the nodes are walked
        self.version = None  # the version, once it is walked

    # Tokens

    def _space(self, pos):
        return _SPACE.match(self.text, pos).end()

    def _chars(self, start, end):
        """How many characters the bytes from `start` to `end` hold: those that start one."""
        data = np.frombuffer(self.text, np.uint8)
        return sum(int(np.count_nonzero(data[at:min(at + _CHUNK, end)] & 0xC0 != 0x80))
                   for at in range(start, end, _CHUNK))

    def _syntax(self, message, pos):
        """The error JSON's parser gives at byte `pos`, which it counts in characters."""
        data = np.frombuffer(self.text, np.uint8)
        lines, line_start = 1, 0
        for at in range(0, pos, _CHUNK):
            ends = np.flatnonzero(data[at:min(at + _CHUNK, pos)] == 0x0A)
            if ends.size:
                lines, line_start = lines + ends.size, at + int(ends[-1]) + 1
        chars = self._chars(0, pos)
        column = (self._chars(line_start, pos) if lines > 1 else chars) + 1
        error = json.JSONDecodeError(message, "", 0)
        error.args = (f"{message}: line {lines} column {column} (char {chars})",)
        error.pos, error.lineno, error.colno = chars, lines, column
        return error

    def _decodable(self):
        """Raises the error that decoding the whole text gives, where it holds bytes that are no
        UTF-8; decoded a chunk at a time and kept nowhere."""
        text, carry = self.text, b""
        for at in range(0, len(text), _CHUNK):
            chunk = carry + bytes(text[at:at + _CHUNK])
            try:
                consumed = codecs.utf_8_decode(chunk, "strict", at + _CHUNK >= len(text))[1]
            except UnicodeDecodeError as exc:
                raise _Undecodable(exc, at - len(carry)) from None
            carry = chunk[consumed:]

    def _char(self, pos):
        return bytes(self.text[pos:pos + 1])

    def _at(self, pos, char):
        return self.text[pos:pos + 1] == char

    def _string_end(self, pos):
        """The position after the string at `pos` (at its quote): after the first quote no
        backslash escapes."""
        text, end = self.text, pos + 1
        while True:
            quote = _QUOTE.search(text, end)
            if quote is None:
                # As parsing finds it: an escape may fail before the text ends.
                self._string(pos, len(text))
            end = escapes = quote.start()
            while text[escapes - 1] == 0x5C:
                escapes -= 1
            end += 1
            if (end - 1 - escapes) % 2 == 0:
                return end

    def _string(self, pos, end=None):
        """The string at `pos` (at its quote), and the position after it; or that of the quote after
        it, `end`."""
        end = self._string_end(pos) if end is None else end
        token = str(self.text[pos:end], "utf-8")
        try:
            return scanstring(token, 1)[0], end
        except json.JSONDecodeError as exc:
            raise self._syntax(exc.msg, pos + len(token[:exc.pos].encode("utf-8", "surrogatepass"))) from None

    def _number(self, pos):
        """The number (or true, false, null) at `pos`, and the position after it."""
        end = _NUMBER_CHARS.match(self.text, pos).end()
        try:
            value, length = json.JSONDecoder().raw_decode(bytes(self.text[pos:end]).decode("ascii", "replace"))
        except json.JSONDecodeError:
            raise self._syntax("Expecting value", pos) from None
        return value, pos + length

    def _plain(self, pos):
        """The end of the plain value (string, number, true, false, null) at `pos`."""
        if self._at(pos, b'"'):
            return self._string(pos)[1]
        match = _OTHER_VALUE.match(self.text, pos)
        if match is None or match.end() - pos >= _DIGITS:
            # Parsed alone: no value, or a number too long to match, one past Python's limit on
            # digits refused.
            return self._number(pos)[1]
        return match.end()

    def _keys(self):
        """Yields the keys of the object at self.pos, each with self.pos at its value; the caller
        leaves self.pos after the value. Ends with self.pos after the object."""
        pos = self._open(b"}")
        while pos is not None:
            yield self._key(pos)
            pos = self._past(b"}")

    def _items(self):
        """Yields the index of each item of the list at self.pos, with self.pos at the item; the
        caller leaves self.pos after it. Ends with self.pos after the list."""
        pos, index = self._open(b"]"), 0
        while pos is not None:
            self.pos = pos
            yield index
            pos, index = self._past(b"]"), index + 1

    # A list whose items (or an object whose pairs) an expression matches whole, with the comma or
    # the end that follows each, is walked a run of matches at a time, with no Python code between
    # them but the caller's:
    #     pos = self._open(end)
    #     while pos is not None:
    #         found = None
    #         for found in self._run(pattern, pos):
    #             ...
    #         if self._rest(found, pos, end):
    #             ... walk the item at self.pos
    #             pos = self._past(end)
    #         else:
    #             pos = None

    def _open(self, end):
        """Where the first item of the list (or pair of the object) at self.pos starts; None if it
        is empty, with self.pos after it."""
        pos = self._space(self.pos + 1)
        if self._at(pos, end):
            self.pos = pos + 1
            return None
        return pos

    def _run(self, pattern, pos):
        return iter(pattern.scanner(self.text, pos).match, None)

    def _rest(self, found, pos, end):
        """After a run from `pos` whose last match was `found`: False if the list ended, with
        self.pos after it; True if an item the expression does not match stands at self.pos."""
        if found is not None:
            pos = found.end()
            if self.text[pos - 1:pos] == end:
                self.pos = pos
                return False
            comma = pos - 1  # a match ends with its comma and the space after it
            while self.text[comma] != 0x2C:
                comma -= 1
            pos = self._item_at(comma, pos, end)
        self.pos = pos
        return True

    def _past(self, end):
        """Where the next item starts, once the caller has walked one (self.pos after it); None if
        the list ended, with self.pos after it."""
        text = self.text
        pos = self._space(self.pos)
        if self._at(pos, end):
            self.pos = pos + 1
            return None
        if not self._at(pos, b","):
            raise self._syntax("Expecting ',' delimiter", pos)
        return self._item_at(pos, self._space(pos + 1), end)

    def _item_at(self, comma, pos, end):
        """`pos`, where an item follows the comma at `comma`: the end of the list or object there is
        refused as parsing refuses a trailing comma."""
        if self._at(pos, end):
            message, at_comma = _TRAILING_COMMA[end]
            raise self._syntax(message, comma if at_comma else pos)
        return pos

    def _key(self, pos):
        """The key of an object at `pos`, with self.pos left at its value."""
        text = self.text
        if not self._at(pos, b'"'):
            raise self._syntax("Expecting property name enclosed in double quotes", pos)
        key, pos = self._string(pos)
        pos = self._space(pos)
        if not self._at(pos, b":"):
            raise self._syntax("Expecting ':' delimiter", pos)
        self.pos = self._space(pos + 1)
        return key

    def _shown(self, pos, level=0, items=_shown.maxlist):
        """The value at `pos`, read only as far as a message shows it: lists to a few items (or to
        `items` and one more) and a few levels down, objects to their first keys; the rest is passed
        over unread. A rule of the format that holds for the value read holds for the value itself
        where the rule allows no list of more items, and no list or object that deep."""
        self.pos = pos
        char = self._char(pos)
        if char == b'"':
            value, self.pos = self._string(pos)
            return value
        if char not in (b"[", b"{"):
            value, self.pos = self._number(pos)
            return value
        if level >= _shown.maxlevel:
            # Shown as "[...]" unless empty.
            inner = self._space(pos + 1)
            if self._char(inner) in (b"]", b"}"):
                self.pos = inner + 1
                return [] if char == b"[" else {}
            self.pos = self._end_of(pos)
            return [_Cut()] if char == b"[" else {_Cut(): None}
        if char == b"[":
            shown = []
            for index in self._items():
                shown.append(self._shown(self.pos, level + 1, items))
                if index == items:
                    self.pos = self._end_of(pos)
                    break
            return shown
        shown = {}
        for key in self._keys():
            shown[key] = self._shown(self.pos, level + 1, items)
            if len(shown) > _shown.maxdict:
                self.pos = self._end_of(pos)
                break
        return shown

    def _end_of(self, pos):
        """The end of the list or object at `pos`, found by its brackets alone: nothing in it is
        read, nor is it checked."""
        text, depth = self.text, 0
        while True:
            found = _BRACKET_OR_QUOTE.search(text, pos)
            if found is None:
                raise self._syntax("Expecting ',' delimiter", len(text))
            char = text[found.start()]
            if char == 0x22:
                pos = self._string_end(found.start())
                continue
            depth += 1 if char in (0x5B, 0x7B) else -1
            pos = found.end()
            if depth == 0:
                return pos

    def _show(self, pos, end):
        """The value at `pos` as a message shows it, refused in the message: parsing fails first
        where no JSON value stands there, or neither a comma nor `end` (of the list or object that
        holds it) follows it."""
        shown = self._shown(pos)
        self._followed(end)
        return _show(shown)

    def _followed(self, end):
        pos = self._space(self.pos)
        if self._at(pos, end):
            return
        if not self._at(pos, b","):
            raise self._syntax("Expecting ',' delimiter", pos)
        # And after the comma, the start of what parsing reads next: a key, or a value.
        pos = self._item_at(pos, self._space(pos + 1), end)
        if end == b"}" and not self._at(pos, b'"'):
            raise self._syntax("Expecting property name enclosed in double quotes", pos)
        if end == b"]" and self._char(pos) not in _VALUE_STARTS:
            raise self._syntax("Expecting value", pos)

    def _misplaced(self, message, end):
        """Raises `message` for the value at self.pos, of a kind the format does not allow there,
        once it is read as _show reads it."""
        self._show(self.pos, end)
        raise self.error(message)

    def _name(self):
        """The string at self.pos, or None where another value stands there."""
        if not self._at(self.pos, b'"'):
            return None
        name, self.pos = self._string(self.pos)
        return name

    def _list(self, what):
        """Checks that a list stands at self.pos, as `what` must be."""
        if self._char(self.pos) != b"[":
            self._misplaced(f"{what} must be a list", b"}")

    # The description

    def check(self):
        text = self.text
        pos = self._space(0)
        if self._char(pos) != b"{":
            if self._char(pos) in _VALUE_STARTS:
                raise self.error(f"{DESCRIPTION} must be a JSON object")
            raise self._syntax("Expecting value", pos)
        self.pos = pos
        later = []  # where edges, inputs and outputs met before the nodes stand
        given = {}  # the keys, in the order given
        for key in self._keys():
            if key not in _TOP_KEYS or key == "data" and self.version == 1:
                self._misplaced(_unknown_key(DESCRIPTION, key), b"}")
            if key in given:
                raise self.error(_given_twice(DESCRIPTION, key))
            given[key] = None
            if key == "format":
                self._plain_top(_format_fault)
            elif key == "version":
                self.version = self._plain_top(_version_fault)
            elif key == "nodes":
                self._nodes()
            elif key == "data":
                self._data()
            else:
                if self.names is None:
                    later.append((key, self.pos))
                self._names(key)
        end = self._space(self.pos)
        if end < len(text):
            raise self._syntax("Extra data", end)
        # The keys the version has, as the reader judges them before it reads any value.
        fault = _keys_fault(DESCRIPTION, given, TOP_KEYS_OF[VERSION if self.version is None else self.version])
        if fault is not None:
            raise self.error(fault)
        if self.names is not None:
            for key, self.pos in later:
                self._names(key)

    def _plain_top(self, fault_of):
        """The value at self.pos, refused with `fault_of` of it where that finds a fault."""
        value = self._shown(self.pos)
        fault = fault_of(value)
        if fault is not None:
            self._followed(b"}")
            raise self.error(fault)
        return value

    def _nodes(self):
        self._list("nodes")
        names = set()
        add = names.add
        pos = self._open(b"]")
        while pos is not None:
            found = None
            for found in self._run(_NODE_NEXT, pos):
                name = found.group(1)
                if name in names:
                    raise self.error(f"node {_show(_name_of(name))} is listed twice")
                add(name)
            if self._rest(found, pos, b"]"):
                name = _token(self._node(len(names)))
                if name in names:
                    self._followed(b"]")
                    raise self.error(f"node {_show(_name_of(name))} is listed twice")
                add(name)
                pos = self._past(b"]")
            else:
                pos = None
        self.names = names

    def _node(self, index):
        where = f"node {index}"
        if self._char(self.pos) != b"{":
            self._misplaced(f"{where} must be a JSON object", b"]")
        name = record = None
        for key in self._keys():
            if key in NODE_KEYS and (name if key == "name" else record) is not None:
                raise self.error(_given_twice(where, key))
            if key == "name":
                start = self.pos
                name = self._name()
                if name is None:
                    raise self.error(f"{where}: name {self._show(start, b'}')} is not a string")
            elif key == "record":
                record = self.pos
                # The reader names the node in what it refuses of its record: a name that follows
                # is looked for first.
                node = name if name is not None else self._name_after(record)
                self.pos = record
                if node is None:
                    node = index
                self._record(f"node {_show(node)}", node)
            else:
                self._misplaced(_unknown_key(where, key), b"}")
        fault = _keys_fault(where, [key for key, found in zip(NODE_KEYS, (name, record)) if found is not None],
                            NODE_KEYS)
        if fault is not None:
            self._followed(b"]")
            raise self.error(fault)
        return name

    def _name_after(self, pos):
        """The name of the node whose record stands at `pos`, given after it; None where none can be
        read there."""
        try:
            self._shown(pos)
            for key in self._keys_after():
                if key == "name":
                    name = self._name()
                    if name is not None:
                        return name
                self._shown(self.pos)
        except ValueError:
            pass
        return None

    def _keys_after(self):
        """Yields the keys that follow the pair of an object just walked, as _keys does."""
        pos = self._past(b"}")
        while pos is not None:
            yield self._key(pos)
            pos = self._past(b"}")

    def _record(self, where, node):
        if self._char(self.pos) != b"{":
            self._misplaced(f"{where}: record must be a JSON object", b"}")
        for key in self._keys():
            self._value(f"node {_show(node)}, key {_show(key)}", 0, b"}")

    def _value(self, where, depth, end):
        """Walks a record value: a plain value, a list of values or a tagged value, in a record or a
        list, as `end` ends it."""
        char = self._char(self.pos)
        if char == b"[":
            if depth >= MAX_DEPTH:
                raise self.error(_too_deep(where))
            flat = _FLAT_LIST.match(self.text, self.pos)
            if flat is not None:
                self.pos = flat.end()
                return
            for _ in self._items():
                self._value(where, depth + 1, b"]")
        elif char == b"{":
            self._tagged(where, depth, end)
        else:
            self.pos = self._plain(self.pos)

    def _tagged(self, where, depth, end):
        """Walks a tagged value: its keys, and its value as far as the key and the value's kind show
        whether the format allows it; the value of a tuple is walked whole. Of keys past the first,
        only the few smallest, which the message shows, are kept."""
        keys, inner = [], None
        for key in self._keys():
            keys.append(key)
            if len(keys) > _shown.maxlist + 1:
                keys.sort()
                del keys[_shown.maxlist + 1:]
            if key == "tuple" and len(keys) == 1 and self._at(self.pos, b"["):
                self._value(where, depth, b"}")
                inner = []
            else:
                inner = self._shown(self.pos)
        fault = _tag_fault(where, keys, inner)
        if fault is not None:
            self._followed(end)
            raise self.error(fault)

    def _names(self, key):
        """Walks the edges, inputs or outputs; checks the names against the nodes once those are
        known."""
        self._list(key)
        names = self.names
        if key != "edges":
            for _ in self._items():
                start = self.pos
                name = self._name()
                if name is None:
                    raise self.error(f"{key} holds {self._show(start, b']')}, which is not a node name")
                if names is not None and _token(name) not in names:
                    self._followed(b"]")
                    raise self.error(f"{key} names {_show(name)}, which is not a node")
            return
        pos = self._open(b"]")
        while pos is not None:
            found = None
            for found in self._run(_EDGE_NEXT, pos):
                if names is not None:
                    producer, consumer = found.groups()
                    if producer not in names or consumer not in names:
                        self._edge_error([_name_of(producer), _name_of(consumer)])
            if self._rest(found, pos, b"]"):
                edge = self._shown(self.pos)
                self._followed(b"]")
                if not (type(edge) is list and len(edge) == 2):
                    raise self.error(f"edge {_show(edge)} is not a [producer, consumer] pair")
                if not all(type(end) is str for end in edge) or names is not None:
                    self._edge_error(edge)
                pos = self._past(b"]")
            else:
                pos = None

    def _edge_error(self, edge):
        """Raises for the first end of `edge` that names no node, if one does."""
        for end in edge:
            if type(end) is not str or self.names is not None and _token(end) not in self.names:
                raise self.error(f"edge {_show(edge)} names {_show(end)}, which is not a node")

    def _data(self):
        self._list("data")
        for index in self._items():
            where = f"data {index}"
            if self._char(self.pos) != b"{":
                self._misplaced(f"{where} must be a JSON object", b"]")
            given = set()
            for key in self._keys():
                if key in given:
                    raise self.error(_given_twice(where, key))
                given.add(key)
                if key == "dtype":
                    start = self.pos
                    if self._name() is None:
                        raise self.error(f"{where}: element type {self._show(start, b'}')} is not a string")
                elif key == "arrays":
                    self._places(where)
                else:
                    self._misplaced(_unknown_key(where, key), b"}")
            fault = _keys_fault(where, given, DATA_KEYS)
            if fault is not None:
                self._followed(b"]")
                raise self.error(fault)

    def _places(self, where):
        """Walks the placements of "arrays": those the expression does not match are read as far as
        the rule of a placement needs, an offset and up to _MAX_RANK sizes. An id given twice is not
        told: the last placement counts, and every one given must be one the format allows."""
        if self._char(self.pos) != b"{":
            self._misplaced(f"{where}: arrays must be a JSON object", b"}")
        pos = self._open(b"}")
        while pos is not None:
            found = deque(self._run(_PLACE_NEXT, pos), maxlen=1)
            if self._rest(found[0] if found else None, pos, b"}"):
                array_id = self._key(self.pos)
                fault = _placement_fault(where, array_id, self._shown(self.pos, items=_MAX_RANK))
                self._followed(b"}")
                if fault is not None:
                    raise self.error(fault)
                pos = self._past(b"}")
            else:
                pos = None


def _check_layout(data, error):
    """Raises `error` (or JSONDecodeError) for the first part of the description's bytes `data`
    that the format does not allow, before any of it is decoded or parsed. True once it is checked:
    no object of the format's own gives a key twice, and every value given, also one that a later
    value of its key replaces, is one the format allows."""
    layout = _Layout(data, error)
    try:
        layout.check()
    except ValueError:
        # The reader decodes the text whole before it parses it: bytes that are no UTF-8, anywhere,
        # are what it refuses first, before broken JSON and before any value the format refuses.
        layout._decodable()
        raise
    return True
