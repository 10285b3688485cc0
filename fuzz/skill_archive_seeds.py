#!/usr/bin/env python3
"""Writes the seed corpus of the skill_archive fuzz target into
fuzz/seeds/skill_archive/: small zips and tars that install, and ones that
carry what the installer must refuse (links, a path that climbs out, special
files, set-id bits). Fixed times and owners keep the bytes the same each run."""

import gzip
import io
import tarfile
import zipfile

import seedlib


def skill_md(name):
    return ("---\nname: %s\ndescription: the %s skill\n---\nDo things.\n" % (name, name)).encode()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (mode & 0xFFFF) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def tar_bytes(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1704067200
            info.mode = e.get("mode", 0o644)
            info.type = e.get("type", tarfile.REGTYPE)
            info.linkname = e.get("link", "")
            info.devmajor, info.devminor = e.get("dev", (0, 0))
            data = e.get("data", b"")
            info.size = len(data) if info.type == tarfile.REGTYPE else 0
            t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
    # The record padding after the two end blocks only makes the seed long.
    data = buf.getvalue().rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512 + 1024)


def gz(data):
    return gzip.compress(data, mtime=0)


SEEDS = {
    # A skill in its own folder, with a script.
    "00": zip_bytes([("demo/SKILL.md", skill_md("demo"), 0o100644),
                     ("demo/scripts/run.sh", b"echo hi\n", 0o100755)]),
    # Files at the top: the folder is named after the archive.
    "01": gz(tar_bytes([{"name": "./SKILL.md", "data": skill_md("skill")},
                        {"name": "./references/a.md", "data": b"A\n"}])),
    # A newer version of the skill already installed.
    "02": gz(tar_bytes([{"name": "present", "type": tarfile.DIRTYPE, "mode": 0o755},
                        {"name": "present/SKILL.md", "data": skill_md("present")}])),
    # Links: a symbolic one out of the folder and a hard one.
    "03": tar_bytes([{"name": "s/SKILL.md", "data": skill_md("s")},
                     {"name": "s/l", "type": tarfile.SYMTYPE, "link": "/etc/passwd"},
                     {"name": "s/h", "type": tarfile.LNKTYPE, "link": "s/SKILL.md"}]),
    # A path that climbs out of the extraction directory.
    "04": zip_bytes([("s/SKILL.md", skill_md("s"), 0o100644),
                     ("s/../../escape.txt", b"x", 0o100644)]),
    # Set-id and sticky bits, a FIFO and a character device.
    "05": tar_bytes([{"name": "s/SKILL.md", "data": skill_md("s"), "mode": 0o6755},
                     {"name": "s/run", "data": b"#!/bin/sh\n", "mode": 0o1777},
                     {"name": "s/fifo", "type": tarfile.FIFOTYPE},
                     {"name": "s/null", "type": tarfile.CHRTYPE, "dev": (1, 3)}]),
}


def main():
    seedlib.write_seeds("skill_archive", SEEDS)


if __name__ == "__main__":
    main()
