#!/usr/bin/env python3
"""Writes one hostile variant of an OTA package that vorlax wrote.

The entries of the package are laid out again by a ZIP writer of this script's
own, so that each case can make exactly one field lie: a size, a name, an extra
field, a cut. The case "rebuilt" changes nothing and must still inspect clean;
every other case must be refused.

Usage: make_hostile_packages.py PACKAGE CASE OUT
       make_hostile_packages.py PACKAGE --all FOLDER   (FOLDER/CASE for every case)
       make_hostile_packages.py --list
"""

import os
import struct
import sys
import zipfile
import zlib

LOCAL_SIGNATURE = b"PK\x03\x04"
CENTRAL_SIGNATURE = b"PK\x01\x02"
END_SIGNATURE = b"PK\x05\x06"
ZIP64_END_SIGNATURE = b"PK\x06\x06"
ZIP64_LOCATOR_SIGNATURE = b"PK\x06\x07"
DOS_TIME, DOS_DATE = 0x6000, 0x5821  # 2024-01-01 12:00
MASK32 = 0xFFFFFFFF
RECORD_SIZES = (116, 192)  # a cut to one of these would be read as a record


class Entry:
    """One entry: its bytes, and the header fields a case may falsify. The
    local header and the central directory hold their own copies."""

    def __init__(self, name, data, method=8):
        payload = deflate(data) if method == 8 else data
        self.payload = payload
        self.data = data
        fields = {
            "name": name,
            "method": method,
            "flags": 0,
            "crc": zlib.crc32(data),
            "csize": len(payload),
            "size": len(data),
            "extra": b"",
            "version_needed": 20,
        }
        self.local = dict(fields)
        self.central = dict(fields)
        self.central["offset"] = None  # where the local header lands


def deflate(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def local_header(f):
    return LOCAL_SIGNATURE + struct.pack(
        "<HHHHHIIIHH", f["version_needed"], f["flags"], f["method"], DOS_TIME, DOS_DATE,
        f["crc"], f["csize"], f["size"], len(f["name"]), len(f["extra"])) + f["name"] + f["extra"]


def central_header(f, offset):
    return CENTRAL_SIGNATURE + struct.pack(
        "<HHHHHHIIIHHHHHII", 0x0314, f["version_needed"], f["flags"], f["method"], DOS_TIME,
        DOS_DATE, f["crc"], f["csize"], f["size"], len(f["name"]), len(f["extra"]), 0, 0, 0,
        0o100644 << 16, offset) + f["name"] + f["extra"]


class Layout:
    """Where each part of a written archive starts."""

    def __init__(self):
        self.local = []  # local header offsets
        self.data = []  # payload offsets
        self.central = 0
        self.end = 0


def write_zip(entries, end_fields=None, zip64_locator=None):
    """The archive's bytes and its layout. `end_fields` overrides words of the
    end record (entries, central_size, central_offset)."""
    out = bytearray()
    layout = Layout()
    for e in entries:
        layout.local.append(len(out))
        out += local_header(e.local)
        layout.data.append(len(out))
        out += e.payload
    layout.central = len(out)
    for e, offset in zip(entries, layout.local):
        out += central_header(e.central, offset if e.central["offset"] is None else e.central["offset"])
    end = {"entries": len(entries), "central_size": len(out) - layout.central,
           "central_offset": layout.central}
    end.update(end_fields or {})
    if zip64_locator is not None:
        out += ZIP64_LOCATOR_SIGNATURE + struct.pack("<IQI", 0, zip64_locator, 1)
    layout.end = len(out)
    out += END_SIGNATURE + struct.pack("<HHHHIIH", 0, 0, end["entries"] & 0xFFFF,
                                       end["entries"] & 0xFFFF, end["central_size"],
                                       end["central_offset"], 0)
    return bytes(out), layout


def zip64_extra(*values, declared=None):
    """A zip64 extended information field holding 64-bit `values`; `declared`
    states another length than the values take."""
    body = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 0x0001, len(body) if declared is None else declared) + body


def read_package(path):
    with zipfile.ZipFile(path) as z:
        return [Entry(info.filename.encode(), z.read(info)) for info in z.infolist()]


def image_index(entries):
    for i, e in enumerate(entries):
        if e.local["name"] not in (b"dfu_setting.dat", b"config.txt"):
            return i
    raise SystemExit("the package holds no image entry")


def cut(data, at):
    """`data` cut to `at` bytes, never to a length that reads as a record."""
    while at in RECORD_SIZES:
        at -= 1
    return data[:at]


def bomb_payload(size):
    """A deflate stream of `size` zero bytes (a multiple of 1 MiB) in about
    size / 1000 bytes: one fully flushed 1 MiB block, repeated, then the final
    empty block."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH)
    return block * (size >> 20) + zlib.compressobj(9, zlib.DEFLATED, -15).flush()


def set_both(entry, **fields):
    entry.local.update(fields)
    entry.central.update(fields)


def renamed(name, flags=0):
    def case(entries, image):
        set_both(entries[image], name=name, flags=flags)
        return write_zip(entries)[0]
    return case


def lie(headers, field, change):
    """The image entry's `field`, changed by `change`, in the named headers
    ("local", "central") only."""
    def case(entries, image):
        for header in headers:
            fields = getattr(entries[image], header)
            fields[field] = change(fields[field])
        return write_zip(entries)[0]
    return case


def truncated(where):
    def case(entries, image):
        data, layout = write_zip(entries)
        image_data = layout.data[image]
        points = {
            "local_header": layout.local[0] + 15,
            "image_data": image_data + entries[image].local["csize"] // 2,
            "central_directory_start": layout.central,
            "central_directory": (layout.central + layout.end) // 2,
            "end_record": layout.end + 10,
            "last_byte": len(data) - 1,
        }
        return cut(data, points[where])
    return case


def inflates_beyond_stated_size(entries, image):
    # The headers keep the image's true size and CRC; the stream inflates to
    # 1 GiB of zeros.
    e = entries[image]
    e.payload = bomb_payload(1 << 30)
    set_both(e, csize=len(e.payload))
    return write_zip(entries)[0]


def zip64_huge_size(entries, image):
    e = entries[image]
    huge = 1 << 40
    set_both(e, csize=MASK32, size=MASK32, version_needed=45,
             extra=zip64_extra(huge, len(e.payload)))
    return write_zip(entries)[0]


def zip64_extra_truncated(entries, image):
    e = entries[image]
    # The sizes are deferred to a zip64 field that says 16 bytes and holds 8.
    set_both(e, csize=MASK32, size=MASK32, version_needed=45,
             extra=zip64_extra(e.local["size"], declared=16))
    return write_zip(entries)[0]


def zip64_end_beyond_file(entries, image):
    del image
    data, _ = write_zip(entries, end_fields={"entries": 0xFFFF, "central_size": MASK32,
                                             "central_offset": MASK32},
                        zip64_locator=1 << 40)
    return data


def duplicate_name(entries, image):
    twin = Entry(entries[image].local["name"], entries[image].data)
    return write_zip(entries + [twin])[0]


def folder_entry(entries, image):
    del image
    return write_zip(entries + [Entry(b"sub/", b"", method=0)])[0]


def unsupported_method(entries, image):
    set_both(entries[image], method=14)  # LZMA, over a deflate stream
    return write_zip(entries)[0]


def encrypted_entry(entries, image):
    set_both(entries[image], flags=1)
    return write_zip(entries)[0]


def empty_archive(entries, image):
    del entries, image
    return write_zip([])[0]


def entry_count_lies(entries, image):
    del image
    return write_zip(entries, end_fields={"entries": 0xFFFE})[0]


def central_directory_beyond_file(entries, image):
    del image
    return write_zip(entries, end_fields={"central_offset": 1 << 30})[0]


def local_header_beyond_file(entries, image):
    entries[image].central["offset"] = 1 << 30
    return write_zip(entries)[0]


def rebuilt(entries, image):
    del image
    return write_zip(entries)[0]


CASES = {
    "rebuilt": rebuilt,
    # Cut at several points of the structure.
    "truncated_in_local_header": truncated("local_header"),
    "truncated_in_image_data": truncated("image_data"),
    "truncated_at_central_directory": truncated("central_directory_start"),
    "truncated_in_central_directory": truncated("central_directory"),
    "truncated_in_end_record": truncated("end_record"),
    "truncated_last_byte": truncated("last_byte"),
    # Stated sizes that lie, in the central directory and in the local header.
    "central_size_bigger": lie(["central"], "size", lambda v: v + 1),
    "central_size_smaller": lie(["central"], "size", lambda v: v - 1),
    "central_size_near_4gib": lie(["central"], "size", lambda v: MASK32 - 1),
    "compressed_size_bigger": lie(["central"], "csize", lambda v: v + 100),
    "compressed_size_smaller": lie(["central"], "csize", lambda v: v // 2),
    "local_header_size_lies": lie(["local"], "size", lambda v: v + 1),
    "inflates_beyond_stated_size": inflates_beyond_stated_size,
    # The archive's own CRC-32 of the image, while the record's still holds.
    "entry_crc_wrong": lie(["local", "central"], "crc", lambda v: v ^ 1),
    # zip64 fields.
    "zip64_huge_size": zip64_huge_size,
    "zip64_extra_truncated": zip64_extra_truncated,
    "zip64_end_beyond_file": zip64_end_beyond_file,
    # Entries no reader should take.
    "unsupported_method": unsupported_method,
    "encrypted_entry": encrypted_entry,
    "empty_archive": empty_archive,
    "entry_count_lies": entry_count_lies,
    "central_directory_beyond_file": central_directory_beyond_file,
    "local_header_beyond_file": local_header_beyond_file,
    # Names with odd bytes, given to the image entry.
    "name_control_character": renamed(b"app\x01.bin"),
    "name_newline": renamed(b"app.bin\nforged ok"),
    "name_nul": renamed(b"app.bin\x00.txt"),
    "name_backslash": renamed(b"sub\\app.bin"),
    "name_dot_dot": renamed(b"../app.bin"),
    "name_absolute": renamed(b"/app.bin"),
    "name_in_folder": renamed(b"sub/app.bin"),
    "name_invalid_utf8": renamed(b"app\xff\xfe.bin", flags=0x800),  # flagged as UTF-8
    "name_empty": renamed(b""),
    "name_duplicate": duplicate_name,
    "folder_entry": folder_entry,
}


def write_case(package, case, out_path):
    entries = read_package(package)  # afresh: a case changes the entries it is given
    with open(out_path, "wb") as out:
        out.write(CASES[case](entries, image_index(entries)))


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(argv) == 4 and argv[2] == "--all":
        # One run for every case: a test then pays for one interpreter start.
        for case in CASES:
            write_case(argv[1], case, os.path.join(argv[3], case))
        return 0
    if len(argv) != 4 or argv[2] not in CASES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    write_case(argv[1], argv[2], argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
