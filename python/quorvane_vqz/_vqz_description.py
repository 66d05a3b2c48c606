"""The layout of model.json checked on its bytes, before they are decoded and parsed.

Parsed JSON takes up to 25 times the memory of its text (an empty list is 2 bytes of text and 56 of
memory), so that a description the reader refuses only once it is parsed could cost far more than
the member states. The check walks the bytes as the format lays them out and refuses what the reader
would refuse first, in the reader's words: the reader parses the text before it judges any of it, so
every byte is walked as parsing walks it (also those of a part already refused, or of no interest to
the format), and a text that is no JSON is refused as such, where parsing refuses it. The rules of
the format are judged in the reader's order (the description's own keys and values, then its nodes
one by one, its data, edges, inputs and outputs), by the rules the reader applies to the parsed
values (in _vqz_format), in the same words. The check builds no value larger than a string or a
number of the text, and keeps of the nodes' names their hashes alone; a message shows values cut
short. What passes is decoded and parsed whole, and costs what the graph it describes costs.

Most nodes, edges and placements are matched whole by one expression; the others, and every part
refused, are walked a token at a time."""

import codecs
import functools
import json
import re
from array import array
from collections import deque
from itertools import islice
from json.decoder import scanstring

import numpy as np

from ._vqz_format import (DATA_KEYS, DESCRIPTION, MAX_DEPTH, NODE_KEYS, TOP_KEYS, TOP_KEYS_OF, VERSION, _MAX_RANK,
                          _format_fault, _NodeKey, _object_fault, _placement_fault, _shown, _show, _tag_fault,
                          _too_deep, _version_fault)

_S = r"[ \t\n\r]*"
# Python's expressions keep a record of every pass through a repeated group, about 800 bytes each:
# the expressions that match whole parts repeat a group at most _PASSES times, so that a part they
# do not match whole is walked a token at a time instead.
_PASSES = 63
# Strings without escapes, as names are; the others are walked a token at a time.
_STRING = r'"[^"\\\x00-\x1f]*"'
# Integers of more digits are walked a token at a time, where Python's own limit on them refuses them:
# no expression takes their first digits for a number.
_DIGITS = 4000
_COUNTING = rf"[1-9][0-9]{{0,{_DIGITS - 1}}}(?![0-9])"
_FRACTION = r"(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?"
# Numbers, and what Python's JSON reads besides JSON's own values: NaN and the infinities, as
# json.dumps writes them. Each way starts with a character of its own, so that an expression tries
# no other way where that character is not there.
_OTHERS = [rf"0{_FRACTION}", rf"{_COUNTING}{_FRACTION}", rf"-(?:0|{_COUNTING}){_FRACTION}", "true", "false",
           "null", "NaN", "Infinity", "-Infinity"]
_OTHER = "(?:" + "|".join(_OTHERS) + ")"
_PLAIN = "(?:" + "|".join([_STRING, *_OTHERS]) + ")"
_FLAT = rf"\[{_S}(?:{_PLAIN}{_S}(?:,{_S}{_PLAIN}{_S}){{0,{_PASSES}}})?\]"
_TAGGED = rf'\{{{_S}(?:"(?:array|scalar|dtype|type)"{_S}:{_S}{_STRING}|"tuple"{_S}:{_S}{_FLAT}){_S}\}}'
_VALUE = "(?:" + "|".join([_STRING, _FLAT, _TAGGED, *_OTHERS]) + ")"
_ENTRY = rf"{_STRING}{_S}:{_S}{_VALUE}{_S}"
# A node as the writer writes it, whose record holds plain values, flat lists and tagged names.
_NODE = (rf'\{{{_S}"name"{_S}:{_S}({_STRING}){_S},{_S}"record"{_S}:{_S}'
         rf"\{{{_S}(?:{_ENTRY}(?:,{_S}{_ENTRY}){{0,{_PASSES}}})?\}}{_S}\}}")
_EDGE = rf"\[{_S}({_STRING}){_S},{_S}({_STRING}){_S}\]"
# An item of a list and what follows it: a comma, or the list's end. A run of matches ends at the
# list's end: no item follows a bracket but across a comma.
_NEXT = rf"{_S}(?:,{_S}|\])"
_LISTED = r"(?<!\])"
_NODE_NEXT = re.compile((_LISTED + _NODE + _NEXT).encode())
_EDGE_NEXT = re.compile((_LISTED + _EDGE + _NEXT).encode())
_PLAIN_NEXT = re.compile((_LISTED + _PLAIN + _NEXT).encode())
# Offsets and sizes as the format allows them; others (-1, 1.0, -0) are walked a token at a time.
_NATURAL = rf"(?:0|{_COUNTING})"
_SHAPE = rf"\[{_S}(?:{_NATURAL}{_S}(?:,{_S}{_NATURAL}{_S}){{0,{_MAX_RANK - 1}}})?\]"
_PLACE = rf"\[{_S}{_NATURAL}{_S},{_S}{_SHAPE}{_S}\]"
# A placement of an array in "arrays" and what follows it: a comma, or the object's end.
_PLACE_NEXT = re.compile(rf"(?<!\}}){_STRING}{_S}:{_S}{_PLACE}{_S}(?:,{_S}|\}})".encode())
# Values of up to two levels, which a part passed over is mostly made of, and runs of them after an
# item of a list or object: matched whole, each byte as parsing reads it. Flat lists and objects may
# hold strings with escapes, a few each; as for _PASSES, no expression repeats a group within a
# group within a group.
_FLAT_OBJECT = rf"\{{{_S}(?:{_STRING}{_S}:{_S}{_PLAIN}{_S}(?:,{_S}{_STRING}{_S}:{_S}{_PLAIN}{_S}){{0,{_PASSES}}})?\}}"
_SHALLOW = "(?:" + "|".join([_STRING, _FLAT, _FLAT_OBJECT, *_OTHERS]) + ")"
_TEXT = r'"[^"\\\x00-\x1f]*(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*){0,15}"'
_WORD = "(?:" + "|".join([_TEXT, *_OTHERS]) + ")"
_SMALL = (rf"(?:{_WORD}|\[{_S}(?:{_SHALLOW}{_S}(?:,{_S}{_SHALLOW}{_S}){{0,{_PASSES}}})?\]"
          rf"|\{{{_S}(?:{_STRING}{_S}:{_S}{_SHALLOW}{_S}(?:,{_S}{_STRING}{_S}:{_S}{_SHALLOW}{_S}){{0,{_PASSES}}})?\}}"
          rf"|\[{_S}(?:{_WORD}{_S}(?:,{_S}{_WORD}{_S}){{0,{_PASSES}}})?\]"
          rf"|\{{{_S}(?:{_TEXT}{_S}:{_S}{_WORD}{_S}(?:,{_S}{_TEXT}{_S}:{_S}{_WORD}{_S}){{0,{_PASSES}}})?\}})")


@functools.lru_cache(maxsize=None)
def _passing():
    """The expressions of values passed over, and of runs of them after an item of a list and of an
    object (by the end's byte): compiled at the first value passed over, since compiling them takes
    longer than checking a model's description, and a sound one, as the writer lays it out, passes
    over none."""
    return re.compile(_SMALL.encode()), {ord("]"): re.compile(rf"{_S},{_S}{_SMALL}".encode()),
                                         ord("}"): re.compile(rf"{_S},{_S}{_TEXT}{_S}:{_S}{_SMALL}".encode())}


_STRING_TOKEN = re.compile(_TEXT.encode())
_OTHER_VALUE = re.compile(_OTHER.encode())
_FLAT_LIST = re.compile(_FLAT.encode())
_SPACE = re.compile(_S.encode())
_NUMBER_CHARS = re.compile(rb"[-+.0-9A-Za-z]*")  # as far as a number, or a word that is none, reaches
_CHUNK = 1 << 18  # bytes looked at a time where a position is counted in characters
_QUOTE = re.compile(b'"')
_BATCH = 1 << 12  # names looked up at a time


def _refusal(text):
    """How Python's JSON parser refuses `text`: its words and the place it names; None if it reads it."""
    try:
        json.loads(text)
    except json.JSONDecodeError as exc:
        return exc.msg, exc.pos
    return None


def _trailing_comma(text, words):
    """How Python's JSON parser refuses the comma before the end of `text`: its words, and whether it
    names the comma's place (from Python 3.13 on) or the end's, where earlier ones say `words`."""
    refusal = _refusal(text)
    if refusal is None:
        return words, False
    return refusal[0], refusal[1] == text.index(",")


_TRAILING_COMMA = {
    b"]": _trailing_comma("[0 , ]", "Expecting value"),
    b"}": _trailing_comma('{"a": 0 , }', "Expecting property name enclosed in double quotes"),
}
# json.loads refuses a text that starts with a byte order mark, before it parses any of it.
_BOM = _refusal("\ufeff{}")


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


class _Given:
    """The keys of an object of the format's own, as far as the rule of its keys needs them: each key
    the format names at its first two places, and the first key it does not name."""

    def __init__(self, named):
        self.named = named
        self.keys = []
        self.unknown = False

    def add(self, key):
        """Whether `key`, given next, is one the format names, given for the first time: the one
        whose value counts."""
        if key in self.named:
            count = self.keys.count(key)
            if count < 2:
                self.keys.append(key)
            return count == 0
        if not self.unknown:
            self.keys.append(key)
            self.unknown = True
        return False


# What the reader judges of the description after its own keys and values, in its order: whether a
# part is a list, and what it holds.
_STEPS = (("data", list), ("nodes", list), ("nodes", None), ("data", None), ("edges", list), ("edges", None),
          ("inputs", list), ("inputs", None), ("outputs", list), ("outputs", None))
_NOT_A_LIST = "must be a list"
_RECORD_KIND = "record must be a JSON object"


def _token(name):
    """A node name as the expressions match it in the bytes: in quotes, escaping nothing."""
    return b'"' + name.encode("utf-8", "surrogatepass") + b'"'


def _name_of(token):
    return token[1:-1].decode("utf-8", "surrogatepass")


class _Layout:
    """Walks the bytes of model.json as the format lays them out; raises `error` naming what the
    reader refuses first, or JSONDecodeError (or ValueError) where the text is no JSON."""

    def __init__(self, data, error):
        self.text = memoryview(data).cast("B")
        self.error = error
        self.pos = 0  # where the walk stands: after the last value walked
        # The nodes' names by their hashes (Python's, of _token's bytes), sorted: eight bytes a name,
        # where a set of them would take over a hundred. A name that is no node's, yet shares a
        # node name's hash, passes here and is refused by the reader once it is parsed; Python keys
        # the hash afresh in each process (unless PYTHONHASHSEED fixes it), so no text can aim at it.
        self.names = None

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

    def _end(self, pos):
        """Refuses what follows the description, after `pos`, but space."""
        end = self._space(pos)
        if end < len(self.text):
            raise self._syntax("Extra data", end)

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
            found = _STRING_TOKEN.match(self.text, pos)
            return self._string(pos)[1] if found is None else found.end()
        match = _OTHER_VALUE.match(self.text, pos)
        if match is None:
            # Parsed alone: no value, or a number too long to match, one past Python's limit on
            # digits refused.
            return self._number(pos)[1]
        return match.end()

    # Values passed over: walked as parsing walks them, kept nowhere

    def _skip(self, pos):
        """The end of the value at `pos`."""
        return self._finish(pos, bytearray(), False)

    def _skip_rest(self, pos, end):
        """The end of the list or object (as `end` ends it) that holds the item just walked, which
        ends at `pos`."""
        return self._finish(pos, bytearray(end), True)

    def _finish(self, pos, ends, after):
        """The end of what stands at `pos` (a value, or `after` one), within the lists and objects
        whose ends `ends` holds, innermost last. Their nesting is held in `ends` (a byte each), not
        in Python's stack, so that no depth of the text makes the walk fail."""
        text = self.text
        small_value, runs = _passing()
        while True:
            if not after:
                char = text[pos:pos + 1]
                if char != b"[" and char != b"{":
                    pos = self._plain(pos)
                else:
                    small = small_value.match(text, pos)
                    if small is not None:
                        pos = small.end()
                    else:
                        end = b"]" if char == b"[" else b"}"
                        inner = self._space(pos + 1)
                        if self._at(inner, end):
                            pos = inner + 1
                        else:
                            ends += end
                            pos = inner if end == b"]" else self._key_end(inner)
                            continue
            if not ends:
                return pos
            end = ends[-1]
            run = deque(self._run(runs[end], pos), maxlen=1)
            pos = self._space(run[0].end() if run else pos)
            if text[pos:pos + 1] == ends[-1:]:
                del ends[-1]
                pos += 1
                after = True
                continue
            if not self._at(pos, b","):
                raise self._syntax("Expecting ',' delimiter", pos)
            pos = self._item_at(pos, self._space(pos + 1), bytes(ends[-1:]))
            if end == 0x7D:
                pos = self._key_end(pos)
            after = False

    def _key_end(self, pos):
        """Where the value of the key at `pos` starts."""
        if not self._at(pos, b'"'):
            raise self._syntax("Expecting property name enclosed in double quotes", pos)
        pos = self._space(self._plain(pos))
        if not self._at(pos, b":"):
            raise self._syntax("Expecting ':' delimiter", pos)
        return self._space(pos + 1)

    # Lists and objects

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
        if not self._at(pos, b'"'):
            raise self._syntax("Expecting property name enclosed in double quotes", pos)
        key, pos = self._string(pos)
        pos = self._space(pos)
        if not self._at(pos, b":"):
            raise self._syntax("Expecting ':' delimiter", pos)
        self.pos = self._space(pos + 1)
        return key

    def _shown(self, pos, level=0, items=_shown.maxlist, ends=0):
        """The value at `pos`, read only as far as a message shows it: lists to a few items (this
        one to `items` and one more, its first `ends` as deep as itself) and a few levels down,
        objects to their first keys; the rest is passed over. A rule of the format that holds for
        the value read holds for the value itself where the rule allows no list of more items, and
        no list or object that deep."""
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
            self.pos = self._skip(pos)
            return [_Cut()] if char == b"[" else {_Cut(): None}
        if char == b"[":
            shown = []
            for index in self._items():
                shown.append(self._shown(self.pos, level + (index >= ends)))
                if index == items:
                    self.pos = self._skip_rest(self.pos, b"]")
                    break
            return shown
        shown = {}
        for key in self._keys():
            shown[key] = self._shown(self.pos, level + 1)
            if len(shown) > _shown.maxdict:
                self.pos = self._skip_rest(self.pos, b"}")
                break
        return shown

    # The description

    def check(self):
        text = self.text
        if _BOM is not None and text[:3] == "\ufeff".encode():
            raise self._syntax(_BOM[0], 0)
        pos = self._space(0)
        if not self._at(pos, b"{"):
            # Parsed first: a text that is no JSON is refused as such, JSON of another kind for it.
            self._end(self._skip(pos))
            raise self.error(f"{DESCRIPTION} must be a JSON object")
        self.pos = pos
        given = _Given(TOP_KEYS)
        values = {}  # the version and the format: the last value given counts
        parts = {}  # part -> the first fault of its list, or _NOT_A_LIST
        later = {}  # part -> where the edges, inputs or outputs given before the nodes stand
        for key in self._keys():
            at = self.pos
            if key == "version" or key == "format":
                given.add(key)
                values[key] = self._shown(at)
            elif not given.add(key):
                self.pos = self._skip(at)
            elif not self._at(at, b"["):
                parts[key] = _NOT_A_LIST
                self.pos = self._skip(at)
            elif key == "nodes":
                parts[key] = self._nodes()
            elif key == "data":
                parts[key] = self._data()
            elif self.names is None:
                later[key] = at
                self.pos = self._skip(at)
            else:
                parts[key] = self._names(key)
        self._end(self.pos)
        # As the reader judges the parsed description.
        version = values.get("version", VERSION)
        fault = _version_fault(version)
        if fault is None:
            fault = _object_fault(DESCRIPTION, given.keys, TOP_KEYS_OF[version])
        if fault is None:
            fault = _format_fault(values["format"])
        for part, kind in _STEPS:
            if fault is not None:
                raise self.error(fault)
            if kind is list:
                if parts.get(part) is _NOT_A_LIST:
                    fault = f"{part} {_NOT_A_LIST}"
            elif part in later:
                self.pos = later[part]
                fault = self._names(part)
            else:
                fault = parts.get(part)
        if fault is not None:
            raise self.error(fault)

    def _nodes(self):
        """The first fault of the nodes at self.pos (a list), node by node as the reader meets them;
        the hashes of their names in self.names, once they are walked whole and sound."""
        start = self.pos
        hashes = array("q")
        add = hashes.append
        fault = None
        pos = self._open(b"]")
        while pos is not None:
            found = None
            for found in self._run(_NODE_NEXT, pos):
                add(hash(found.group(1)))
            if not self._rest(found, pos, b"]"):
                break
            token, fault = self._node(len(hashes))
            if token is not None:
                add(hash(token))
            if fault is not None:
                # The nodes after it are not judged: its fault, or a name given twice before it,
                # comes first.
                self.pos = self._skip_rest(self.pos, b"]")
                break
            pos = self._past(b"]")
        end = self.pos
        twice = self._listed_twice(start, hashes)
        self.pos = end
        if twice is not None:
            return f"node {_show(twice)} is listed twice"
        return fault

    def _node(self, index):
        """Walks the node at self.pos, item `index` of the nodes: its name (as _token gives it) if the
        reader gets to asking whether it was given before, and its first fault but that one."""
        where = f"node {index}"
        if not self._at(self.pos, b"{"):
            self.pos = self._skip(self.pos)
            return None, f"{where} must be a JSON object"
        given = _Given(NODE_KEYS)
        name = record = None
        for key in self._keys():
            if not given.add(key):
                self.pos = self._skip(self.pos)
            elif key == "name":
                name = self._shown(self.pos)
            else:
                record = self._record()
        fault = _object_fault(where, given.keys, NODE_KEYS)
        if fault is not None:
            return None, fault
        if type(name) is not str:
            return None, f"{where}: name {_show(name)} is not a string"
        if record is _RECORD_KIND:
            return _token(name), f"node {_show(name)}: {_RECORD_KIND}"
        if record is not None:
            key, fault = record
            return _token(name), fault(_NodeKey((name, key)))
        return _token(name), None

    def _listed_twice(self, start, hashes):
        """The name of the first node of the list at `start` (of those whose names' hashes `hashes`
        holds, in order) whose name an earlier one has; None if none. Leaves the hashes sorted in
        self.names."""
        names = np.frombuffer(hashes, np.int64) if hashes else np.empty(0, np.int64)
        names.sort()
        self.names = names
        if not (names[1:] == names[:-1]).any():
            return None
        # A name given twice, or names of one hash: the first node whose hash an earlier one has is
        # found walking the nodes again, marking each hash met (a bit a node).
        met = bytearray(len(names) // 8 + 1)
        tokens = self._node_names(start)
        for done in range(0, len(names), _BATCH):
            batch = [next(tokens) for _ in range(min(_BATCH, len(names) - done))]
            at = np.searchsorted(names, np.fromiter(map(hash, batch), np.int64, len(batch)))
            for index, slot in enumerate(at.tolist()):
                if met[slot >> 3] & 1 << (slot & 7):
                    token = batch[index]
                    if token in (name for _, name in zip(range(done + index), self._node_names(start))):
                        return _name_of(token)
                    # Two names of one hash, as only a text made for it gives: their names are compared.
                    return self._listed_twice_by_name(start, len(names))
                met[slot >> 3] |= 1 << (slot & 7)
        return None

    def _listed_twice_by_name(self, start, count):
        names = set()
        for _, name in zip(range(count), self._node_names(start)):
            if name in names:
                return _name_of(name)
            names.add(name)
        return None

    def _node_names(self, start):
        """Yields the names of the nodes of the list at `start`, in order, as _token gives them, of
        nodes walked before and asked for no further than they were found sound."""
        self.pos = start
        pos = self._open(b"]")
        while pos is not None:
            found = None
            for found in self._run(_NODE_NEXT, pos):
                yield found.group(1)
            if not self._rest(found, pos, b"]"):
                return
            name = None
            for key in self._keys():
                if key == "name" and name is None:
                    name, self.pos = self._string(self.pos)
                else:
                    self.pos = self._skip(self.pos)
            yield _token(name)
            pos = self._past(b"]")

    def _record(self):
        """Walks the record at self.pos: _RECORD_KIND where it is no object, else its first value the
        format does not allow, as (key, the fault as a function of where it stands), or None."""
        if not self._at(self.pos, b"{"):
            self.pos = self._skip(self.pos)
            return _RECORD_KIND
        for key in self._keys():
            fault = self._value(0)
            if fault is not None:
                self.pos = self._skip_rest(self.pos, b"}")
                return key, fault
        return None

    def _value(self, depth):
        """Walks a record value (a plain value, a list of values or a tagged value) at self.pos, as
        deep in lists as `depth`; its first part the format does not allow, as a function of where
        it stands, or None."""
        char = self._char(self.pos)
        if char == b"[":
            if depth >= MAX_DEPTH:
                self.pos = self._skip(self.pos)
                return _too_deep
            flat = _FLAT_LIST.match(self.text, self.pos)
            if flat is not None:
                self.pos = flat.end()
                return None
            pos = self._open(b"]")
            while pos is not None:
                found = deque(self._run(_PLAIN_NEXT, pos), maxlen=1)
                if not self._rest(found[0] if found else None, pos, b"]"):
                    return None
                fault = self._value(depth + 1)
                if fault is not None:
                    self.pos = self._skip_rest(self.pos, b"]")
                    return fault
                pos = self._past(b"]")
            return None
        if char == b"{":
            return self._tagged(depth)
        self.pos = self._plain(self.pos)
        return None

    def _tagged(self, depth):
        """Walks a tagged value: its keys, its first value as far as its key and its kind show
        whether the format allows it (that of a tuple whole); the others are passed over. Of keys
        past the first, only the few smallest, which a message shows, are kept."""
        keys, count, inner, fault = [], 0, None, None
        for key in self._keys():
            count += 1
            keys.append(key)
            if len(keys) > _shown.maxlist + 1:
                keys.sort()
                del keys[_shown.maxlist + 1:]
            if count > 1:
                self.pos = self._skip(self.pos)
            elif key == "tuple" and self._at(self.pos, b"["):
                inner, fault = [], self._value(depth)
            else:
                inner = self._shown(self.pos)
        if _tag_fault("", keys, inner) is not None:
            # The reader judges a tagged value's keys before what its tuple holds.
            return lambda where: _tag_fault(where, keys, inner)
        return fault

    def _data(self):
        """The first fault of the entries of "data" at self.pos (a list), entry by entry."""
        for index in self._items():
            fault = self._entry(index)
            if fault is not None:
                self.pos = self._skip_rest(self.pos, b"]")
                return fault
        return None

    def _entry(self, index):
        """The first fault of the entry of "data" at self.pos, item `index`, as the reader judges it:
        its keys, its element type, then its placements."""
        where = f"data {index}"
        if not self._at(self.pos, b"{"):
            self.pos = self._skip(self.pos)
            return f"{where} must be a JSON object"
        given = _Given(DATA_KEYS)
        dtype = places = None
        for key in self._keys():
            if not given.add(key):
                self.pos = self._skip(self.pos)
            elif key == "dtype":
                dtype = self._shown(self.pos)
            else:
                places = self._places(where)
        fault = _object_fault(where, given.keys, DATA_KEYS)
        if fault is None and type(dtype) is not str:
            fault = f"{where}: element type {_show(dtype)} is not a string"
        return places if fault is None else fault

    def _places(self, where):
        """The first fault of the placements of "arrays": those the expression does not match are
        read as far as the rule of a placement needs, an offset and up to _MAX_RANK sizes and one
        more. An id given twice is not told: the last placement counts, and every one given must be
        one the format allows."""
        if not self._at(self.pos, b"{"):
            self.pos = self._skip(self.pos)
            return f"{where}: arrays must be a JSON object"
        pos = self._open(b"}")
        while pos is not None:
            found = deque(self._run(_PLACE_NEXT, pos), maxlen=1)
            if not self._rest(found[0] if found else None, pos, b"}"):
                return None
            array_id = self._key(self.pos)
            fault = _placement_fault(where, array_id, self._placement())
            if fault is not None:
                self.pos = self._skip_rest(self.pos, b"}")
                return fault
            pos = self._past(b"}")
        return None

    def _placement(self):
        """The placement at self.pos as _shown shows it, its shape read to _MAX_RANK sizes and one
        more."""
        if not self._at(self.pos, b"["):
            return self._shown(self.pos)
        place = []
        for index in self._items():
            place.append(self._shown(self.pos, 1, _MAX_RANK if index == 1 else _shown.maxlist))
            if index == _shown.maxlist:
                self.pos = self._skip_rest(self.pos, b"]")
                break
        return place

    # The names of nodes that the edges, inputs and outputs give, looked up a batch at a time

    def _names(self, part):
        """The first fault of the edges, inputs or outputs at self.pos (a list), the nodes known. The
        names are looked up a batch at a time; a batch that gives one no node has is walked again to
        the item that gives it."""
        per = 2 if part == "edges" else 1  # names an item gives, where it gives only names
        hashes = array("q")
        add = hashes.append
        batch = pos = self._open(b"]")  # where the first item of the batch stands
        while pos is not None:
            found = None
            if per == 2:
                for found in islice(self._run(_EDGE_NEXT, pos), (_BATCH - len(hashes)) // per):
                    producer, consumer = found.groups()
                    add(hash(producer))
                    add(hash(consumer))
            if not self._rest(found, pos, b"]"):
                break
            at = self.pos
            if len(hashes) >= _BATCH:
                fault = self._unnamed(part, hashes, batch, per)
                if fault is not None:
                    self.pos = self._finish(at, bytearray(b"]"), False)
                    return fault
                del hashes[:]
                batch = pos = at
                continue
            value = self._item(part, at)
            if part == "edges":
                ends = value if type(value) is list and len(value) == 2 else ()
            else:
                ends = (value,)
            if len(ends) != per or not all(type(end) is str for end in ends):
                fault = self._unnamed(part, hashes, batch, per) or self._fault(part, value)
                self.pos = self._skip_rest(self.pos, b"]")
                return fault
            for end in ends:
                add(hash(_token(end)))
            pos = self._past(b"]")
        return self._unnamed(part, hashes, batch, per)

    def _unnamed(self, part, hashes, batch, per):
        """The fault of the first item, of those from `batch` on that give the names whose hashes
        `hashes` holds (`per` an item), that names no node; None if there is none."""
        if not hashes:
            return None
        names = self.names
        asked = np.frombuffer(hashes, np.int64)
        # Looked up in the order of the hashes, which takes a fifth of the time of their own order.
        sought = np.sort(asked)
        found = np.zeros(len(sought), bool)
        if len(names):
            found = names[np.minimum(np.searchsorted(names, sought), len(names) - 1)] == sought
        if found.all():
            return None
        missing = sought[~found]
        at = np.minimum(np.searchsorted(missing, asked), len(missing) - 1)
        first = int(np.flatnonzero(missing[at] == asked)[0])
        del asked  # before the caller empties `hashes`
        end, pos = self.pos, batch
        for _ in range(first // per):
            self.pos = self._skip(pos)
            pos = self._past(b"]")
        value = self._item(part, pos)
        self.pos = end
        return self._fault(part, value)

    def _item(self, part, pos):
        """The item of the edges, inputs or outputs at `pos`, as _shown reads it; the ends of an edge
        a level deeper, as deep as a message shows an end alone where the reader names it."""
        return self._shown(pos, ends=2 if part == "edges" else 0)

    def _fault(self, part, value):
        """The fault of an edge (or an item of the inputs or outputs), `value`, that the reader refuses,
        or None."""
        if part != "edges":
            if type(value) is not str:
                return f"{part} holds {_show(value)}, which is not a node name"
            return None if self._named(value) else f"{part} names {_show(value)}, which is not a node"
        if not (type(value) is list and len(value) == 2):
            return f"edge {_show(value)} is not a [producer, consumer] pair"
        for end in value:
            if type(end) is not str or not self._named(end):
                return f"edge {_show(value)} names {_show(end)}, which is not a node"
        return None

    def _named(self, name):
        """Whether a node has the name `name`, by its hash."""
        names, key = self.names, hash(_token(name))
        at = int(np.searchsorted(names, key))
        return at < len(names) and names[at] == key


def _check_layout(data, error):
    """Raises `error` (or JSONDecodeError, or ValueError) for what the reader would refuse first of
    the description's bytes `data`, before any of it is decoded or parsed. True once it is checked:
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
