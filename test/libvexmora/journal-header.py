#!/usr/bin/env python3
# Writes a journal file made of a header and two empty hash tables, laid out from the file format's
# tables with struct, and changed by one named mutation each:
#   journal-header.py DIR MACHINE_ID_HEX MUTATION... writes DIR/MUTATION.journal
import struct
import sys

HEADER = struct.Struct("<8sIIB7x16s16s16s16s" + "Q" * 21 + "II" + "Q")
assert HEADER.size == 272

FIELD_TABLE = 272
FIELD_TABLE_SIZE = 16 + 16 * 1023
DATA_TABLE = FIELD_TABLE + FIELD_TABLE_SIZE
DATA_TABLE_SIZE = 16 + 16 * 2047
FILE_SIZE = 65536

directory, machine_hex = sys.argv[1], sys.argv[2]

BASE = {
    "signature": b"WAJNOREK", "compatible": 2, "incompatible": 4 | 8, "state": 0,
    "file_id": bytes(range(1, 17)), "machine_id": bytes.fromhex(machine_hex), "boot_id": bytes(16),
    "seqnum_id": bytes(range(17, 33)), "header_size": 272, "arena_size": FILE_SIZE - 272,
    "data_hash_table_offset": DATA_TABLE + 16, "data_hash_table_size": DATA_TABLE_SIZE - 16,
    "field_hash_table_offset": FIELD_TABLE + 16, "field_hash_table_size": FIELD_TABLE_SIZE - 16,
    "tail_object_offset": DATA_TABLE, "n_objects": 2, "n_entries": 0, "tail_entry_seqnum": 0,
    "head_entry_seqnum": 0, "entry_array_offset": 0, "head_entry_realtime": 0, "tail_entry_realtime": 0,
    "tail_entry_monotonic": 0, "n_data": 0, "n_fields": 0, "n_tags": 0, "n_entry_arrays": 0,
    "data_hash_chain_depth": 0, "field_hash_chain_depth": 0, "tail_entry_array_offset": 0,
    "tail_entry_array_n_entries": 0, "tail_entry_offset": 0,
}
end = BASE["header_size"] + BASE["arena_size"]
garbage = 0xFFFFFFFFFFFFFFF1  # in fields a short header does not contain

mutations = {
    "valid": {},
    "signature": {"signature": b"WAJNOREX"},
    "incompatible-unknown": {"incompatible": 4 | 32},
    "sealed": {"compatible": 2 | 1},
    "sealed-continuous": {"compatible": 2 | 4},
    "sealed-both": {"compatible": 2 | 1 | 4},
    "compatible-unknown": {"compatible": 2 | 8},
    "state-3": {"state": 3},
    "header-207": {"header_size": 207},
    "header-208": {"header_size": 208, "n_data": garbage, "tail_entry_array_offset": 0xFFFFFFF1,
                   "tail_entry_offset": garbage},
    "header-264": {"header_size": 264, "tail_entry_offset": garbage},
    "no-tail-boot-id-flag": {"compatible": 0},
    "sealed-short": {"compatible": 2 | 1, "header_size": 232},
    "arena-beyond-file": {"arena_size": FILE_SIZE - 272 + 8},
    "arena-overflow": {"arena_size": (1 << 64) - 100},
    "tail-object-unaligned": {"tail_object_offset": DATA_TABLE + 4},
    "tail-object-at-end": {"tail_object_offset": end - 8, "data_hash_table_offset": 0, "data_hash_table_size": 0},
    "data-table-size-only": {"data_hash_table_offset": 0},
    "data-table-past-tail": {"data_hash_table_offset": DATA_TABLE + 16 + 8},
    "field-table-at-16": {"field_hash_table_offset": 16},
    "field-table-too-big": {"field_hash_table_size": end - FIELD_TABLE + 8},
    "entry-array-unaligned": {"entry_array_offset": DATA_TABLE - 4},
    "tail-array-without-chain": {"tail_entry_array_offset": DATA_TABLE, "tail_entry_array_n_entries": 1,
                                 "n_entries": 1},
    "tail-array-missing": {"entry_array_offset": DATA_TABLE},
    "tail-array-count-missing": {"entry_array_offset": DATA_TABLE, "tail_entry_array_offset": DATA_TABLE},
    "tail-array-overfull": {"tail_object_offset": end - 16, "entry_array_offset": end - 16,
                            "tail_entry_array_offset": end - 16, "tail_entry_array_n_entries": 3, "n_entries": 3,
                            "n_objects": 3},
    "tail-entry": {"tail_entry_offset": DATA_TABLE, "boot_id": bytes(range(40, 56)), "head_entry_realtime": 1,
                   "tail_entry_realtime": 2, "tail_entry_monotonic": 0, "n_entries": 1},
    "tail-entry-without-boot-id": {"tail_entry_offset": DATA_TABLE, "head_entry_realtime": 1,
                                   "tail_entry_realtime": 2},
    "tail-entry-bad-realtime": {"tail_entry_offset": DATA_TABLE, "boot_id": bytes(range(40, 56)),
                                "head_entry_realtime": 0, "tail_entry_realtime": 2},
    "tail-entry-bad-monotonic": {"tail_entry_offset": DATA_TABLE, "boot_id": bytes(range(40, 56)),
                                 "head_entry_realtime": 1, "tail_entry_realtime": 2,
                                 "tail_entry_monotonic": 1 << 55},
    "no-entry-but-time": {"tail_entry_realtime": 5},
    "no-entry-but-boot-id": {"boot_id": bytes(range(40, 56))},
    "too-many-objects": {"n_objects": (FILE_SIZE - 272) // 16 + 1},
    "entries-above-objects": {"n_entries": 3},
    "data-above-objects": {"n_data": 3},
    "entry-arrays-above-objects": {"n_entry_arrays": 3},
    "other-host": {"machine_id": bytes(b ^ 0xFF for b in bytes.fromhex(machine_hex))},
    "archived": {"state": 2},
    "online": {"state": 1},
    "no-data-table": {"data_hash_table_offset": 0, "data_hash_table_size": 0},
}

def write(mutation):
    h = dict(BASE)
    h.update(mutations[mutation])
    path = "%s/%s.journal" % (directory, mutation)

    header = HEADER.pack(h["signature"], h["compatible"], h["incompatible"], h["state"], h["file_id"],
                         h["machine_id"], h["boot_id"], h["seqnum_id"], h["header_size"], h["arena_size"],
                         h["data_hash_table_offset"], h["data_hash_table_size"], h["field_hash_table_offset"],
                         h["field_hash_table_size"], h["tail_object_offset"], h["n_objects"], h["n_entries"],
                         h["tail_entry_seqnum"], h["head_entry_seqnum"], h["entry_array_offset"],
                         h["head_entry_realtime"], h["tail_entry_realtime"], h["tail_entry_monotonic"], h["n_data"],
                         h["n_fields"], h["n_tags"], h["n_entry_arrays"], h["data_hash_chain_depth"],
                         h["field_hash_chain_depth"], h["tail_entry_array_offset"], h["tail_entry_array_n_entries"],
                         h["tail_entry_offset"])
    body = bytearray(FILE_SIZE)
    body[:272] = header
    # The two hash table objects: type, flags, 6 reserved bytes, size.
    struct.pack_into("<BB6xQ", body, FIELD_TABLE, 5, 0, FIELD_TABLE_SIZE)
    struct.pack_into("<BB6xQ", body, DATA_TABLE, 4, 0, DATA_TABLE_SIZE)
    with open(path, "wb") as f:
        f.write(body)


for m in sys.argv[3:]:
    write(m)
