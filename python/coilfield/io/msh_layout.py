"""What a .msh file says about itself, read without gmsh: its format, where
its sections are, the counts and number ranges their headers declare and,
in ASCII files of formats 1 and 2, the number that starts each node and
element line.

gmsh's readers keep quiet about some damage: a repeated element number in a
format-2 file keeps the last element of that number, an element count
smaller than the lines that follow drops the rest, a number 0 is replaced by
a new one, numbers beyond 2^31 - 1 wrap around.  ``check_before_gmsh``
refuses what can be seen in the file's text beforehand;
``check_against_gmsh`` compares what gmsh read with what the headers of a
format-4 file declare.  Neither parses elements: the text is scanned with
NumPy for line starts and first numbers only.
"""

from __future__ import annotations

import mmap
import re
from dataclasses import dataclass, field

import numpy as np

__all__ = ["MshLayout", "read_layout", "check_before_gmsh", "check_against_gmsh", "GMSH_MAX_ELEMENT_NUMBER"]

# gmsh keeps element numbers (and, in format-2 files, node numbers) as C ints.
GMSH_MAX_ELEMENT_NUMBER = 2**31 - 1
_SPACE = np.zeros(256, dtype=bool)
_SPACE[[9, 10, 11, 12, 13, 32]] = True


@dataclass
class Section:
    """One section: its name, the line its header is on (1-based), the byte
    range of its body (after the header line) and what the header declares."""

    name: str
    line: int
    body: tuple = (0, 0)
    count: int | None = None
    min_number: int | None = None
    max_number: int | None = None


@dataclass
class MshLayout:
    version: float
    binary: bool
    sections: dict = field(default_factory=dict)
    physical_names: list = field(default_factory=list)  # (dim, tag, name)
    # Where the fields (views) after the mesh start, if the file has any.
    fields_start: int | None = None


def _section_names(version: float):
    return ("NOD", "ELM") if version < 2 else ("Nodes", "Elements")


def read_layout(path: str) -> MshLayout:
    """The format and the node and element sections of a .msh file (which
    must start with its $MeshFormat or $NOD header); ValueError naming the
    file for a section that is missing or cut off."""
    with open(path, "rb") as fh, mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as mm:
        if mm[:4] == b"$NOD":
            layout = MshLayout(1.0, False)
        else:
            header = mm[:mm.find(b"$EndMeshFormat")].split(b"\n")
            fields = header[1].split() if len(header) > 1 else []
            try:
                layout = MshLayout(float(fields[0]), fields[1] == b"1")
            except (IndexError, ValueError):
                raise ValueError(f"{path}: its $MeshFormat header is not 'version binary-flag size'") from None
        layout.physical_names = _physical_names(path, mm)
        pos = 0
        for name in _section_names(layout.version):
            start = _line_at(mm, b"$" + name.encode(), pos)
            if start < 0:
                raise ValueError(f"{path}: the file has no ${name} section (is it cut short, or not a mesh?)")
            end = mm.find(b"\n$End" + name.encode() if layout.version >= 2 else b"\n$END" + name.encode(), start)
            if end < 0:
                raise ValueError(f"{path}: the file ends inside its ${name} section: it is cut short (truncated)")
            head_start = mm.find(b"\n", start) + 1
            head_end = mm.find(b"\n", head_start)
            s = Section(name, _lines_before(mm, start) + 1, (head_end + 1, end + 1))
            _read_header(s, mm, head_start, head_end, layout, path)
            layout.sections[name] = s
            pos = end
        found = [i + 1 for i in (mm.find(b"\n$" + kind, pos) for kind in (b"NodeData", b"ElementData",
                                                                          b"ElementNodeData")) if i >= 0]
        layout.fields_start = min(found, default=None)
    return layout


def _lines_before(mm, pos: int) -> int:
    view = np.frombuffer(mm, dtype=np.uint8, count=pos)
    try:
        return int(np.count_nonzero(view == 10))
    finally:
        del view  # the map cannot close while an array looks into it


def _line_at(mm, text: bytes, pos: int) -> int:
    """Where the first line at or after ``pos`` that reads ``text`` (ended by
    LF or CRLF) starts, or -1."""
    if pos == 0 and (mm[:len(text) + 1] == text + b"\n" or mm[:len(text) + 2] == text + b"\r\n"):
        return 0
    found = [i + 1 for i in (mm.find(b"\n" + text + end, pos) for end in (b"\n", b"\r\n")) if i >= 0]
    return min(found, default=-1)


def _read_header(s: Section, mm, head_start: int, head_end: int, layout: MshLayout, path: str) -> None:
    """The count (and, in format 4.1, the number range) a section declares."""
    if layout.version >= 4 and layout.binary:
        raw = mm[head_start:head_start + 32]
        if len(raw) < 32:
            raise ValueError(f"{path}: the file ends inside its ${s.name} section: it is cut short (truncated)")
        _, s.count, s.min_number, s.max_number = (int(v) for v in np.frombuffer(raw, dtype="<u8"))
        s.body = (head_start + 32, s.body[1])
        return
    words = mm[head_start:head_end].split()
    try:
        numbers = [int(w) for w in words]
    except ValueError:
        raise ValueError(f"{path} line {s.line + 1}: the ${s.name} header {bytes(words[:4])!r} is not a count") \
            from None
    if layout.version >= 4:
        if len(numbers) < 2:
            raise ValueError(f"{path} line {s.line + 1}: the ${s.name} header holds no count")
        s.count = numbers[1]
        if layout.version >= 4.1 and len(numbers) >= 4:
            s.min_number, s.max_number = numbers[2], numbers[3]
    elif numbers:
        s.count = numbers[0]


def _physical_names(path, mm) -> list:
    start = mm.find(b"$PhysicalNames")
    if start < 0:
        return []
    end = mm.find(b"$EndPhysicalNames", start)
    lines = mm[start:end if end > 0 else start].decode("utf-8", "replace").splitlines()[2:]
    out = []
    for line in lines:
        m = re.match(r'\s*(\d+)\s+(-?\d+)\s+"(.*)"', line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return out


def _leading_numbers(buf: np.ndarray):
    """The first word of every non-blank line of ``buf`` (uint8) as an int64,
    and the line index of each (counting blank lines).  A word that is not
    an integer reads as None in the mask; one too long for int64 as the
    largest int64."""
    n = len(buf)
    newline = np.flatnonzero(buf == 10)
    starts = np.concatenate([[0], newline + 1])
    ends = np.concatenate([newline, [n]])
    word = np.flatnonzero(~_SPACE[buf])
    k = np.searchsorted(word, starts)
    first = np.where(k < len(word), word[np.minimum(k, len(word) - 1)] if len(word) else 0, n)
    keep = first < ends
    line = np.flatnonzero(keep)
    first = first[keep]
    gap = np.flatnonzero(_SPACE[buf])
    k = np.searchsorted(gap, first)
    stop = np.where(k < len(gap), gap[np.minimum(k, len(gap) - 1)] if len(gap) else n, n)
    negative = buf[first] == ord("-")
    first = first + negative
    length = stop - first
    value = np.zeros(len(first), dtype=np.int64)
    valid = length > 0
    for j in range(min(int(length.max(initial=0)), 19)):
        live = j < length
        digit = buf[np.minimum(first + j, n - 1)].astype(np.int64) - ord("0")
        valid &= ~live | ((digit >= 0) & (digit <= 9))
        value = np.where(live, value * 10 + np.clip(digit, 0, 9), value)
    value[length > 18] = np.iinfo(np.int64).max
    return np.where(negative, -value, value), valid, line


def _scan_numbers(path: str, mm, s: Section, what: str):
    """The numbers that start the lines of an ASCII format-1/2 section, each
    with its line in the file; ValueError for a count that does not match
    the lines."""
    buf = np.frombuffer(mm[s.body[0]:s.body[1]], dtype=np.uint8)  # a copy: nothing holds on to the map
    numbers, valid, line = _leading_numbers(buf)
    line = line + s.line + 2
    if s.count is not None and s.count != len(numbers):
        raise ValueError(f"{path} line {s.line}: ${s.name} declares {_count(s.count, what)} but the section holds "
                         f"{len(numbers):,} lines; the count or the lines are wrong")
    return numbers[valid], line[valid]


def _count(n: int, what: str) -> str:
    return f"{n:,} {what}{'' if n == 1 else 's'}"


def _check_numbers(path: str, numbers, line, what: str, top: int) -> None:
    """Positive, distinct, and at most ``top``, naming the line of the first
    that is not."""
    bad = np.flatnonzero(numbers <= 0)
    if bad.size:
        raise ValueError(f"{path} line {line[bad[0]]}: {what} number {numbers[bad[0]]}: {what} numbers must be "
                         "positive (gmsh would silently give it another number)")
    bad = np.flatnonzero(numbers > top)
    if bad.size:
        raise ValueError(f"{path} line {line[bad[0]]}: {what} number {numbers[bad[0]]} is larger than {top:,}, the "
                         f"largest gmsh reads from this format; number the {what}s from 1, or write the file "
                         "in format 4.1")
    order = np.argsort(numbers, kind="stable")
    twice = np.flatnonzero(numbers[order][1:] == numbers[order][:-1])
    if twice.size:
        a, b = order[twice[0]], order[twice[0] + 1]
        raise ValueError(f"{path}: {what} number {numbers[a]} appears twice (lines {line[a]} and {line[b]}); "
                         f"gmsh would keep one of them and drop the other")


def check_before_gmsh(path: str, layout: MshLayout) -> None:
    """Refuse what the file's text shows before gmsh reads it: a physical
    name given to two groups of one dimension, and in ASCII files of
    formats 1 and 2 a node or element count that does not match the
    section's lines, and node or element numbers that are not positive,
    too large for gmsh, or repeated."""
    seen = {}
    for dim, tag, name in layout.physical_names:
        if (dim, name) in seen and seen[dim, name] != tag:
            raise ValueError(f"{path}: the physical groups {seen[dim, name]} and {tag} (dimension {dim}) are both "
                             f"named {name!r}; gmsh keeps the name for one of them only: give each its own name")
        seen[dim, name] = tag
    if layout.version >= 4:
        with open(path, "rb") as fh, mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as mm:
            for name in ("Nodes", "Elements"):
                _check_blocks(path, mm, layout, layout.sections[name])
        return
    if layout.binary:
        return
    nodes, elements = _section_names(layout.version)
    with open(path, "rb") as fh, mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as mm:
        for name, what in ((nodes, "node"), (elements, "element")):
            numbers, line = _scan_numbers(path, mm, layout.sections[name], what)
            _check_numbers(path, numbers, line, what, GMSH_MAX_ELEMENT_NUMBER)


# Nodes of gmsh's element types, for walking the blocks of a binary file.
_TYPE_NODES = {1: 2, 2: 3, 3: 4, 4: 4, 5: 8, 6: 6, 7: 5, 8: 3, 9: 6, 10: 9, 11: 10, 12: 27, 13: 18, 14: 14, 15: 1,
               16: 8, 17: 20, 18: 15, 19: 13, 20: 9, 21: 10, 22: 12, 23: 15, 24: 15, 25: 21, 26: 4, 27: 5, 28: 6,
               29: 20, 30: 35, 31: 56}


def _check_blocks(path: str, mm, layout: MshLayout, s: Section) -> None:
    """A format-4 section's blocks must hold the count its header declares
    and end with the section: gmsh trusts the header and writes past its
    memory when they hold more (it crashes).  In ASCII files the numbers
    that start the node-number and element lines are checked too."""
    end = s.body[1] - 1
    if layout.binary:
        total = 0
        for n in _blocks_binary(mm, s, end):
            if n is None:
                return  # an element type this walk does not know: gmsh checks the rest
            total += n
            if total > s.count:
                break
        if total != s.count:
            _damaged(path, s, total)
        return
    buf = np.frombuffer(mm[s.body[0]:end], dtype=np.uint8)  # a copy: nothing holds on to the map
    numbers, valid, line = _leading_numbers(buf)
    header = mm[mm.rfind(b"\n", 0, s.body[0] - 1) + 1:s.body[0]].split()
    # Block header lines hold their count fourth; after each come its number
    # lines (4.1 nodes: then as many coordinate lines).
    words = [w.split() for w in (mm[s.body[0]:end].split(b"\n"))]
    words = [w for w in words if w]
    picked, at, total = [], 0, 0
    per_item = 2 if s.name == "Nodes" and layout.version >= 4.1 else 1
    for _ in range(int(header[0]) if header else 0):
        try:
            n = int(words[at][3])
        except (IndexError, ValueError):
            _damaged(path, s, None)
        picked.append(np.arange(at + 1, at + 1 + n))
        at += 1 + per_item * n
        total += n
        if total > s.count or at > len(words):
            _damaged(path, s, None)
    if total != s.count or at != len(words):
        _damaged(path, s, total)
    rows = np.concatenate(picked) if picked else np.zeros(0, np.int64)
    rows = rows[valid[rows]]
    what = s.name.lower()[:-1]
    _check_numbers(path, numbers[rows], line[rows] + s.line + 2, what,
                   GMSH_MAX_ELEMENT_NUMBER if what == "element" else np.iinfo(np.int64).max)


def _damaged(path: str, s: Section, total) -> None:
    held = "more" if total is None or total > s.count else f"{total:,}"
    raise ValueError(f"{path} line {s.line}: ${s.name} declares {_count(s.count, s.name.lower()[:-1])} but its "
                     f"blocks hold {held}; the file is damaged")


def _blocks_binary(mm, s: Section, end: int):
    """The count of each block of a binary format-4.1 section, walked by the
    sizes of its records."""
    blocks = int(np.frombuffer(mm[s.body[0] - 32:s.body[0] - 24], dtype="<u8")[0])
    pos = s.body[0]
    for _ in range(blocks):
        if pos + 20 > end:
            yield s.count + 1
            return
        dim, _, kind = (int(v) for v in np.frombuffer(mm[pos:pos + 12], dtype="<i4"))
        n = int(np.frombuffer(mm[pos + 12:pos + 20], dtype="<u8")[0])
        if s.name == "Nodes":
            size = 8 * n + 8 * n * (3 + (dim if kind else 0))
        elif kind in _TYPE_NODES:
            size = 8 * n * (1 + _TYPE_NODES[kind])
        else:
            yield None
            return
        yield n
        pos += 20 + size
        if pos > end:
            yield s.count + 1
            return


def check_against_gmsh(path: str, layout: MshLayout, what: str, numbers) -> None:
    """Refuse a file of format 4 whose ``what`` ("node" or "element")
    section declares another count or number range than the numbers
    (all of them, every dimension) gmsh read from it."""
    if layout.version < 4:
        if layout.binary:
            s = layout.sections[_section_names(layout.version)[what == "element"]]
            if s.count is not None and s.count != len(numbers):
                raise ValueError(f"{path} line {s.line}: ${s.name} declares {_count(s.count, what)} but gmsh read "
                                 f"{len(numbers):,}: {what} numbers repeat, or the count is wrong")
        return
    s = layout.sections["Nodes" if what == "node" else "Elements"]
    numbers = np.asarray(numbers, dtype=np.uint64)
    top = GMSH_MAX_ELEMENT_NUMBER if what == "element" else np.iinfo(np.int64).max
    if s.min_number == 0 or (s.max_number or 0) > top:
        bad = 0 if s.min_number == 0 else s.max_number
        raise ValueError(f"{path} line {s.line}: the ${s.name} header gives {what} numbers from {s.min_number} to "
                         f"{s.max_number}; {what} number {bad} is not one gmsh can read (numbers run from 1 to "
                         f"{top:,})")
    if s.count != len(numbers):
        raise ValueError(f"{path} line {s.line}: ${s.name} declares {_count(s.count, what)} but gmsh read "
                         f"{len(numbers):,}: the count or the {what}s are wrong")
    if len(numbers) and s.min_number is not None and (s.min_number, s.max_number) != \
            (int(numbers.min()), int(numbers.max())):
        raise ValueError(f"{path} line {s.line}: the ${s.name} header gives {what} numbers from {s.min_number} to "
                         f"{s.max_number}, but gmsh read numbers from {int(numbers.min())} to "
                         f"{int(numbers.max())}: {what} numbers are 0, too large for gmsh or wrong")
    order = np.sort(numbers)
    twice = np.flatnonzero(order[1:] == order[:-1])
    if twice.size:
        raise ValueError(f"{path}: {what} number {int(order[twice[0]])} appears twice; gmsh would keep one of "
                         "them only")
