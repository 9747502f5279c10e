#!/usr/bin/env python3
# An independent reader and writer of journal files, written from the file format's tables:
#   journal-check.py check FILE     walks every object, hash chain and entry chain; prints a summary
#                                   line "entries=N data=N fields=N arrays=N objects=N" or fails
#   journal-check.py write FILE MACHINE_HEX BOOT_HEX N LAYOUT
#                                   writes N entries (LAYOUT "regular" or "compact", plain payloads,
#                                   lookup3 hashes), entry i carrying "MESSAGE=python i", "PRIORITY=i%8"
#                                   and "_SOURCE=python"
import importlib.util
import lzma
import os
import struct
import subprocess
import sys

spec = importlib.util.spec_from_file_location("lookup3", os.path.join(os.path.dirname(__file__), "lookup3-check.py"))
lookup3 = importlib.util.module_from_spec(spec)
sys.argv, argv = sys.argv[:1], sys.argv
spec.loader.exec_module(lookup3)
sys.argv = argv

HEADER = struct.Struct("<8sIIB7x16s16s16s16s" + "Q" * 21 + "II" + "Q")
NAMES = ("signature compatible incompatible state file_id machine_id tail_boot_id seqnum_id header_size arena_size "
         "data_table data_table_size field_table field_table_size tail_object n_objects n_entries tail_seqnum "
         "head_seqnum entry_array head_realtime tail_realtime tail_monotonic n_data n_fields n_tags n_entry_arrays "
         "data_depth field_depth tail_array tail_array_n tail_entry").split()
KEYED, COMPACT = 4, 16
MIN_SIZE = {1: 64, 2: 40, 3: 64, 4: 16, 5: 16, 6: 24, 7: 64}


class Bad(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Bad(what)


def lookup3_hash64(data):
    c, b = lookup3.hash_bytes(data, 0, 0, False)
    return (c << 32) | b


def align8(n):
    return (n + 7) & ~7


def decode(flags, raw):
    kind = flags & 7
    if kind == 0:
        return raw
    if kind == 1:
        return lzma.decompress(raw, format=lzma.FORMAT_XZ)
    if kind == 2:
        import lz4.block
        (plain,) = struct.unpack_from("<Q", raw)
        return lz4.block.decompress(raw[8:], uncompressed_size=plain)
    if kind == 4:
        return subprocess.run(["zstd", "-d", "-c", "-q"], input=raw, stdout=subprocess.PIPE, check=True).stdout
    raise Bad(f"payload compression {kind}")


def do_check(path):
    buf = open(path, "rb").read()
    h = dict(zip(NAMES, HEADER.unpack_from(buf)))
    check(h["signature"] == b"WAJNOREK", "signature")
    check(h["header_size"] == 272, "header size")
    check(len(buf) >= h["header_size"] + h["arena_size"], "file shorter than its arena")
    compact = bool(h["incompatible"] & COMPACT)
    keyed = bool(h["incompatible"] & KEYED)
    if compact:
        check(len(buf) < 1 << 32, "compact file of 4 GiB")

    def hash_of(data):
        return lookup3.siphash24(h["file_id"], data) if keyed else lookup3_hash64(data)

    # Every object, front to back.
    objects, p, count = {}, h["header_size"], {t: 0 for t in range(1, 8)}
    while p <= h["tail_object"] and h["tail_object"] != 0:
        typ, flags, size = struct.unpack_from("<BB6xQ", buf, p)
        check(1 <= typ <= 7, f"type {typ} at {p}")
        minimum = 72 if typ == 1 and compact else MIN_SIZE[typ]
        check(size >= minimum, f"short object at {p}")
        check(p + size <= len(buf), f"object past the end at {p}")
        check(buf[p + size:align8(p + size)] == bytes(align8(p + size) - p - size), f"padding at {p}")
        objects[p] = (typ, flags, size)
        count[typ] += 1
        p = align8(p + size)
    check(len(objects) == h["n_objects"], f"{len(objects)} objects, header says {h['n_objects']}")
    check(h["tail_object"] == 0 or h["tail_object"] in objects, "tail object")
    check(count[1] == h["n_data"] and count[2] == h["n_fields"] and count[6] == h["n_entry_arrays"], "counters")
    check(count[4] == 1 and count[5] == 1, "hash tables")

    payloads = {}
    for o, (typ, flags, size) in objects.items():
        if typ == 1:
            start = 72 if compact else 64
            check(size > start, f"empty payload at {o}")
            payload = decode(flags, buf[o + start:o + size])
            (hsh,) = struct.unpack_from("<Q", buf, o + 16)
            check(hsh == hash_of(payload), f"data hash at {o}")
            payloads[o] = payload

    def walk_table(offset, size, typ):
        seen = {}
        for b in range(size // 16):
            head, tail = struct.unpack_from("<QQ", buf, offset + 16 * b)
            q, last = head, 0
            while q:
                check(objects.get(q, (0,))[0] == typ, f"bucket {b} names {q}")
                check(q not in seen, f"object {q} in two chains")
                (hsh, nxt) = struct.unpack_from("<QQ", buf, q + 16)
                check(hsh % (size // 16) == b, f"object {q} in bucket {b}")
                seen[q] = b
                check(nxt == 0 or nxt > q, f"loop at {q}")
                last, q = q, nxt
            check(last == tail, f"bucket {b} tail")
        return seen

    check(len(walk_table(h["data_table"], h["data_table_size"], 1)) == count[1], "data objects outside the table")
    check(len(walk_table(h["field_table"], h["field_table_size"], 2)) == count[2], "fields outside the table")
    for o, (typ, _, size) in objects.items():
        if typ == 2:
            name = buf[o + 40:o + size]
            (hsh, _, q) = struct.unpack_from("<QQQ", buf, o + 16)
            check(hsh == hash_of(name), f"field hash at {o}")
            while q:
                check(payloads[q].startswith(name + b"="), f"data {q} in the list of {name!r}")
                (q,) = struct.unpack_from("<Q", buf, q + 32)

    item = 4 if compact else 8

    def chain(first, n):
        out, a = [], first
        while len(out) < n:
            check(objects.get(a, (0,))[0] == 6, f"entry array at {a}")
            size = objects[a][2]
            (nxt,) = struct.unpack_from("<Q", buf, a + 16)
            cap = (size - 24) // item
            for i in range(min(cap, n - len(out))):
                out.append(struct.unpack_from("<I" if compact else "<Q", buf, a + 24 + i * item)[0])
            check(nxt == 0 or nxt > a, f"array loop at {a}")
            a = nxt
        return out

    entries = chain(h["entry_array"], h["n_entries"])
    check(len(entries) == count[3], "entries outside the file's chain")
    refs, last_seq = {}, 0
    for e in entries:
        check(objects.get(e, (0,))[0] == 3, f"entry {e}")
        size = objects[e][2]
        seq, rt, mono = struct.unpack_from("<QQQ", buf, e + 16)
        boot = buf[e + 40:e + 56]
        (xor,) = struct.unpack_from("<Q", buf, e + 56)
        check(seq > last_seq and 0 < rt < 1 << 55 and mono < 1 << 55 and boot != bytes(16), f"entry fields at {e}")
        last_seq = seq
        n = (size - 64) // (4 if compact else 16)
        check(n > 0 and 64 + n * (4 if compact else 16) == size, f"entry size at {e}")
        x = 0
        for i in range(n):
            if compact:
                (d,) = struct.unpack_from("<I", buf, e + 64 + 4 * i)
            else:
                d, dh = struct.unpack_from("<QQ", buf, e + 64 + 16 * i)
                check(dh == hash_of(payloads.get(d, b"")), f"item hash in {e}")
            check(d in payloads, f"item {d} of entry {e}")
            x ^= lookup3_hash64(payloads[d])
            refs.setdefault(d, []).append(e)
        check(x == xor, f"xor hash of {e}")
    check(entries == [] or entries[-1] == h["tail_entry"], "tail entry")
    check(entries == [] or struct.unpack_from("<Q", buf, entries[-1] + 16)[0] == h["tail_seqnum"], "tail seqnum")
    for d in payloads:
        n_entries, = struct.unpack_from("<Q", buf, d + 56)
        first, arr = struct.unpack_from("<QQ", buf, d + 40)
        want = refs.get(d, [])
        check(n_entries == len(want), f"n_entries of {d}")
        got = ([first] if n_entries else []) + chain(arr, max(n_entries - 1, 0))
        check(got == want, f"entries of {d}")
    print(f"entries={len(entries)} data={count[1]} fields={count[2]} arrays={count[6]} objects={len(objects)}")


def do_write(path, machine_hex, boot_hex, n, layout):
    compact = layout == "compact"
    item, eitem = (4, 4) if compact else (8, 16)
    out = bytearray(272)
    objs, last = [0], [0]

    def append(typ, body):
        off = len(out)
        last[0] = off
        out.extend(struct.pack("<BB6xQ", typ, 0, 16 + len(body)) + body)
        out.extend(bytes(align8(len(out)) - len(out)))
        objs[0] += 1
        return off

    field_table = append(5, bytes(16 * 1023))
    data_table = append(4, bytes(16 * 2047))
    data, fields, n_arrays = {}, {}, [0]

    def link(table, buckets, off, hsh):
        b = table + 16 + 16 * (hsh % buckets)
        head, tail = struct.unpack_from("<QQ", out, b)
        if tail:
            struct.pack_into("<Q", out, tail + 24, off)
        else:
            head = off
        struct.pack_into("<QQ", out, b, head, off)

    def data_object(payload):
        if payload in data:
            return data[payload]
        hsh = lookup3_hash64(payload)
        body = struct.pack("<QQQQQQ", hsh, 0, 0, 0, 0, 0) + (bytes(8) if compact else b"") + payload
        off = append(1, body)
        link(data_table, 2047, off, hsh)
        name = payload.split(b"=", 1)[0]
        if name not in fields:
            fh = lookup3_hash64(name)
            fields[name] = append(2, struct.pack("<QQQ", fh, 0, 0) + name)
            link(field_table, 1023, fields[name], fh)
        f = fields[name]
        struct.pack_into("<Q", out, off + 32, struct.unpack_from("<Q", out, f + 32)[0])
        struct.pack_into("<Q", out, f + 32, off)
        data[payload] = off
        return off

    chains = {}  # owner -> list of (array offset, capacity, used)

    def push(owner, e):
        arrays = chains.setdefault(owner, [])
        if arrays and arrays[-1][2] < arrays[-1][1]:
            a, cap, used = arrays[-1]
            struct.pack_into("<I" if compact else "<Q", out, a + 24 + used * item, e)
            arrays[-1] = (a, cap, used + 1)
            return arrays[0][0]
        total = sum(x[2] for x in arrays)
        last = arrays[-1][1] if arrays else 0
        cap = max((total + 1) * 2 if total > last else last * 2, 4)
        a = append(6, bytes(8 + cap * item))
        n_arrays[0] += 1
        struct.pack_into("<I" if compact else "<Q", out, a + 24, e)
        if arrays:
            struct.pack_into("<Q", out, arrays[-1][0] + 16, a)
        arrays.append((a, cap, 1))
        return arrays[0][0]

    boot = bytes.fromhex(boot_hex)
    tail_entry, realtime0 = 0, 1_700_000_000_000_000
    for i in range(1, n + 1):
        payloads = [b"MESSAGE=python %d" % i, b"PRIORITY=%d" % (i % 8), b"_SOURCE=python"]
        items = sorted(set(data_object(p) for p in payloads))
        xor = 0
        for p in payloads:
            xor ^= lookup3_hash64(p)
        body = struct.pack("<QQQ", i, realtime0 + i, 1000 + i) + boot + struct.pack("<Q", xor)
        for d in items:
            body += struct.pack("<I", d) if compact else struct.pack("<QQ", d, struct.unpack_from("<Q", out, d + 16)[0])
        e = append(3, body)
        tail_entry = e
        push("file", e)
        for d in items:
            n_entries, = struct.unpack_from("<Q", out, d + 56)
            if n_entries == 0:
                struct.pack_into("<QQ", out, d + 40, e, 0)
            else:
                first = push(d, e)
                struct.pack_into("<Q", out, d + 48, first)
                if compact:
                    a, _, used = chains[d][-1]
                    struct.pack_into("<II", out, d + 64, a, used)
            struct.pack_into("<Q", out, d + 56, n_entries + 1)
    tail_object = last[0]
    file_chain = chains.get("file", [])
    arena = align8(len(out)) - 272
    values = dict(
        signature=b"WAJNOREK", compatible=2, incompatible=COMPACT if compact else 0, state=0,
        file_id=os.urandom(16), machine_id=bytes.fromhex(machine_hex), tail_boot_id=boot if n else bytes(16),
        seqnum_id=os.urandom(16), header_size=272, arena_size=arena, data_table=data_table + 16,
        data_table_size=16 * 2047, field_table=field_table + 16, field_table_size=16 * 1023,
        tail_object=tail_object, n_objects=objs[0], n_entries=n, tail_seqnum=n, head_seqnum=1 if n else 0,
        entry_array=file_chain[0][0] if file_chain else 0, head_realtime=realtime0 + 1 if n else 0,
        tail_realtime=realtime0 + n if n else 0, tail_monotonic=1000 + n if n else 0, n_data=len(data),
        n_fields=len(fields), n_tags=0, n_entry_arrays=n_arrays[0], data_depth=0, field_depth=0,
        tail_array=file_chain[-1][0] if file_chain else 0, tail_array_n=file_chain[-1][2] if file_chain else 0,
        tail_entry=tail_entry)
    HEADER.pack_into(out, 0, *(values[k] for k in NAMES))
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    try:
        if sys.argv[1] == "check":
            do_check(sys.argv[2])
        else:
            do_write(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    except Bad as e:
        print(f"bad: {e}", file=sys.stderr)
        sys.exit(1)
