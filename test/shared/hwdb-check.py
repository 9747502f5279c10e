#!/usr/bin/env python3
# A second reader of the compiled hardware database, sharing nothing with the library: checks the header,
# that the node records tile the node area in post-order with the root last, that child bytes ascend
# (unsigned, no byte twice), that value entries ascend by key and that every offset lies in its area. On
# success prints one line per value entry: match, key, value, file, line and priority, tab-separated, with
# bytes outside printable ASCII (and "\" and tab) as \xNN. Exits 1 with the faults on standard error.
import struct
import sys

HEADER = struct.Struct("<8s9Q")
NODE = struct.Struct("<Q B 7s Q")
CHILD = struct.Struct("<B 7s Q")
VALUE = struct.Struct("<Q Q")
VALUE_EXTENDED = struct.Struct("<Q Q Q I H H")


class Fault(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fault(what)


def escape(b):
    return "".join(chr(c) if 0x20 <= c < 0x7F and c != 0x5C else "\\x%02x" % c for c in b)


def walk(data):
    check(len(data) >= HEADER.size, "file shorter than the header")
    sig, version, file_size, header_size, node_size, child_size, value_size, root_off, nodes_len, strings_len = (
        HEADER.unpack_from(data, 0))
    check(sig == b"KSLPHHRH", "signature %r" % sig)
    check(version == 257, "tool version %d" % version)
    check(header_size == 80 and node_size == 24 and child_size == 16, "record sizes")
    check(value_size in (16, 32), "value entry size %d" % value_size)
    check(file_size == len(data), "file size %d, header says %d" % (len(data), file_size))
    check(file_size == 80 + nodes_len + strings_len, "areas do not add up to the file size")
    strings = 80 + nodes_len
    check(strings < file_size and data[strings] == 0, "string area does not start with the empty string")
    check(data[-1] == 0, "string area does not end with a NUL")

    def string(off):
        check(strings <= off < file_size, "string offset %d outside the string area" % off)
        return data[off:data.index(b"\0", off)]

    records = {}  # offset → end of the node's record
    entries = []
    # Explicit stack: match strings may be long, and deep tries would exhaust recursion.
    stack = [(root_off, b"")]
    while stack:
        off, match = stack.pop()
        check(off not in records, "node %d reached twice" % off)
        check(80 <= off and off + NODE.size <= strings, "node %d outside the node area" % off)
        prefix_off, n_children, pad, n_values = NODE.unpack_from(data, off)
        check(pad == bytes(7), "node %d padding" % off)
        end = off + NODE.size + n_children * CHILD.size + n_values * value_size
        check(end <= strings, "node %d runs into the string area" % off)
        records[off] = end
        match += string(prefix_off)

        last = -1
        for i in range(n_children):
            c, pad, child_off = CHILD.unpack_from(data, off + NODE.size + i * CHILD.size)
            check(pad == bytes(7), "child padding in node %d" % off)
            check(c > last, "children of node %d not ascending: %d after %d" % (off, c, last))
            check(c != 0, "child byte NUL in node %d" % off)
            check(child_off < off, "child %d of node %d not written before it" % (child_off, off))
            last = c
            stack.append((child_off, match + bytes([c])))

        last_key = None
        values = off + NODE.size + n_children * CHILD.size
        for i in range(n_values):
            if value_size == 32:
                key_off, value_off, file_off, line, prio, pad = VALUE_EXTENDED.unpack_from(data, values + i * 32)
                check(pad == 0, "value padding in node %d" % off)
                origin = (escape(string(file_off)), str(line), str(prio))
            else:
                key_off, value_off = VALUE.unpack_from(data, values + i * 16)
                origin = ()
            key = string(key_off)
            check(last_key is None or key > last_key, "values of node %d not ascending by key" % off)
            last_key = key
            entries.append((escape(match), escape(key), escape(string(value_off))) + origin)

    # Post-order with the root last: the records fill the node area without gaps or overlaps.
    pos = 80
    for off in sorted(records):
        check(off == pos, "gap or overlap at %d in the node area" % pos)
        pos = records[off]
    check(pos == strings, "node area not filled")
    check(max(records) == root_off, "root is not the last record")
    return sorted(entries)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        entries = walk(data)
    except Fault as e:
        print("hwdb-check: %s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 1
    for e in entries:
        print("\t".join(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
