#!/usr/bin/env python3
"""Writes the hostile release archives into a folder, with cases.json describing each.

Usage: hostile_archives.py OUT_FOLDER

Each case: {"name", "file", "expect", "compose", "plant_links"}. `expect` is "refused" (a named
failure, the root's layout untouched), "installed" (the compose file is exactly `compose`) or
"either" (whichever the unpacking decides, as long as nothing is written outside the root and
an installed compose file is one whole entry of the archive, listed in `compose`).
"""
import gzip
import io
import json
import os
import sys
import tarfile

COMPOSE = "services:\n  server:\n    image: ${SERVER_IMAGE}\n"
CAP = 16 * 1024 * 1024


class Zeros(io.RawIOBase):
    """`size` zero bytes, read without holding them."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


def entry(name, data=b"", kind=tarfile.REGTYPE, link="", size=None):
    return {"name": name, "data": data, "kind": kind, "link": link, "size": size}


def tar_bytes(entries, fmt=tarfile.PAX_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = e["kind"]
            info.mode = 0o644
            info.linkname = e["link"]
            if e["kind"] in (tarfile.CHRTYPE, tarfile.BLKTYPE):
                info.devmajor, info.devminor = 1, 3
            if e["size"] is not None:
                info.size = e["size"]
                tar.addfile(info, io.BufferedReader(Zeros(e["size"])))
            elif e["kind"] == tarfile.REGTYPE:
                data = e["data"] if isinstance(e["data"], bytes) else e["data"].encode()
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
    return out.getvalue()


def gz(data):
    return gzip.compress(data, compresslevel=9, mtime=0)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    cases = []

    def add(name, archive, expect, compose=None, plant_links=False):
        file = name + ".tar.gz"
        with open(os.path.join(out, file), "wb") as f:
            f.write(archive)
        cases.append({"name": name, "file": file, "expect": expect,
                      "compose": compose if compose is not None else [], "plant_links": plant_links})

    good = entry("top/docker-compose.yml", COMPOSE)

    def arc(*entries):
        return gz(tar_bytes(list(entries)))

    add("valid", arc(entry("top/", kind=tarfile.DIRTYPE), good), "installed", [COMPOSE])
    # .. at each depth, before and after the compose file.
    for depth in range(1, 5):
        name = "top/" + "a/" * (depth - 1) + "../" * (depth + 1) + "docker-compose.yml"
        add(f"dotdot_depth_{depth}", arc(good, entry(name, "evil")), "refused")
    add("dotdot_folder", arc(entry("top/../", kind=tarfile.DIRTYPE), good), "refused")
    add("absolute", arc(good, entry("/tmp/zephlin-hostile-absolute", "evil")), "either", [COMPOSE])
    add("absolute_key", arc(entry("/docker-compose.yml", "evil")), "either", ["evil"])
    add("backslash_dotdot", arc(good, entry("top\\..\\..\\docker-compose.yml", "evil")), "refused")
    add("backslash_key", arc(entry("top\\docker-compose.yml", COMPOSE)), "installed", [COMPOSE])
    add("drive_letter", arc(good, entry("top/C:/docker-compose.yml", "evil")), "refused")
    add("drive_letter_backslash", arc(good, entry("C:\\top\\docker-compose.yml", "evil")), "either", [COMPOSE, "evil"])
    # Links at and below the layout key.
    add("symlink_key_out", arc(entry("top/docker-compose.yml", kind=tarfile.SYMTYPE, link="../../sentinel/file")), "refused")
    add("symlink_key_then_file", arc(entry("top/docker-compose.yml", kind=tarfile.SYMTYPE, link="/etc/passwd"), good),
        "installed", [COMPOSE])
    add("hardlink_key", arc(entry("top/docker-compose.yml", kind=tarfile.LNKTYPE, link="/etc/passwd")), "refused")
    add("symlink_folder_then_below", arc(entry("top/deploy", kind=tarfile.SYMTYPE, link="../../sentinel"),
                                         entry("top/deploy/docker-compose.yml", "evil"), good), "installed", [COMPOSE])
    add("below_key", arc(good, entry("top/docker-compose.yml/x", "evil")), "installed", [COMPOSE])
    add("fifo_key", arc(entry("top/docker-compose.yml", kind=tarfile.FIFOTYPE)), "refused")
    add("device_key", arc(entry("top/docker-compose.yml", kind=tarfile.CHRTYPE), entry("top/dev", kind=tarfile.BLKTYPE)),
        "refused")
    add("key_twice", arc(good, entry("top/docker-compose.yml", "services: {}\n")), "either", [COMPOSE, "services: {}\n"])
    add("over_cap", arc(entry("top/docker-compose.yml", size=CAP + 1)), "refused")
    add("over_cap_elsewhere", arc(entry("top/big.bin", size=CAP + 1), good), "either", [COMPOSE])
    # 512 MiB of zeros in well under a megabyte: the unpacking must stop at the cap.
    add("gzip_bomb", arc(entry("top/docker-compose.yml", size=512 * 1024 * 1024)), "refused")
    whole = arc(entry("top/README.md", "x" * 40000), good)
    add("truncated_gzip", whole[: len(whole) // 2], "refused")
    add("truncated_tar", gz(tar_bytes([good])[:700]), "refused")
    damaged = bytearray(whole)
    damaged[-8] ^= 0xFF  # the CRC-32 of the trailer
    add("damaged_trailer", bytes(damaged), "either", [COMPOSE])
    long_name = "top/" + "d" * 200 + "/" + "e" * 200 + "/docker-compose.yml"
    add("long_pax_name", arc(entry(long_name, "evil"), good), "installed", [COMPOSE])
    add("long_pax_key", arc(entry("top/" + "./" * 150 + "docker-compose.yml", COMPOSE)), "installed", [COMPOSE])
    add("gnu_long_name", gz(tar_bytes([entry("top/" + "f" * 300, "x"), good], fmt=tarfile.GNU_FORMAT)), "installed",
        [COMPOSE])
    add("control_characters", arc(entry("top/docker-compose.yml\n", "evil"), entry("top/\x1b[2J\x07", "evil"), good),
        "installed", [COMPOSE])
    add("line_break_key_only", arc(entry("top/docker-compose.yml\r", "evil")), "refused")
    add("windows_reserved", arc(entry("top/CON", "evil"), entry("top/aux.txt", "evil"), entry("top/docker-compose.yml.", "evil"),
                                entry("top/docker-compose.yml ", "evil"), good), "installed", [COMPOSE])
    add("case_collision", arc(entry("top/Docker-Compose.yml", "evil"), good, entry("top/DOCKER-COMPOSE.YML", "evil")),
        "installed", [COMPOSE])
    add("no_top_folder", arc(entry("docker-compose.yml", "evil")), "refused")
    add("two_top_folders", arc(entry("a/docker-compose.yml", COMPOSE), entry("b/docker-compose.yml", "services: {}\n")),
        "either", [COMPOSE, "services: {}\n"])
    add("not_gzip", tar_bytes([good]), "refused")
    add("empty", b"", "refused")
    add("links_in_root", arc(good), "installed", [COMPOSE], plant_links=True)

    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


if __name__ == "__main__":
    main()
