#!/usr/bin/env python3
"""Alters copies of velreg.dll one fault at a time and expects dll_file_check
to refuse each, naming what it found: a checker that passes every file
would otherwise go unnoticed.
  file_check_faults.py DLL_FILE_CHECK velreg.dll WORKDIR"""
import os
import struct
import subprocess
import sys
import zlib

checker, dll, work = sys.argv[1:4]
data = bytearray(open(dll, "rb").read())
pe = struct.unpack_from("<I", data, 60)[0]
opt = pe + 4 + 20
dirs = opt + 96


def entry_moved(b):
    struct.pack_into("<I", b, opt + 16, struct.unpack_from("<I", b, opt + 16)[0] + 16)


def directory(index):
    def alter(b):
        struct.pack_into("<II", b, dirs + 8 * index, 0x1000, 8)
    return alter


def metadata_byte(b):
    # One letter of the description changed, with the block's check value
    # made anew, so only the byte-for-byte comparison can tell.
    at = b.find(b"Velmar\0metadata\0")
    assert at > 0, "no metadata block in the file"
    b[at + 100] ^= 0x20
    crc = zlib.crc32(bytes(b[at:at + 167]))
    struct.pack_into("<IIII", b, at + 167, crc, crc, crc, crc)


faults = [
    ("entry point moved", entry_moved, "the entry point is _ModuleEntry@12"),
    ("export directory", directory(0), "no export directory"),
    ("import directory", directory(1), "no import directory"),
    ("thread-local directory", directory(9), "no thread-local storage directory"),
    ("metadata byte", metadata_byte, "RCDATA 1 equals the module's metadata block"),
]
failed = 0
for name, alter, expected in faults:
    b = bytearray(data)
    alter(b)
    path = os.path.join(work, "altered.dll")
    open(path, "wb").write(b)
    r = subprocess.run([checker, path], capture_output=True, text=True)
    if r.returncode == 0 or expected not in r.stderr:
        print(f"FAILED: {name}: exit {r.returncode}, {r.stderr.strip()!r}")
        failed += 1
print(f"{len(faults) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
