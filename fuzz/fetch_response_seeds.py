#!/usr/bin/env python3
"""Writes the seed corpus of the fetch_response fuzz target into
fuzz/seeds/fetch_response/: header lines, a blank line and a body, with
pictures small enough to pass as they are and ones that must be scaled. The
JPEG comes from cjpeg (libjpeg-turbo's command) over a PPM made here."""

import struct
import subprocess
import zlib

import seedlib


def png(width, height, rgb=(200, 40, 40)):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\0" + bytes(rgb) * width
    raw = zlib.compress(row * height, 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def jpeg(width, height):
    ppm = b"P6 %d %d 255\n" % (width, height) + bytes((10, 120, 200)) * (width * height)
    return subprocess.run(["cjpeg", "-quality", "50"], input=ppm, capture_output=True,
                          check=True).stdout


GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
WEBP = b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00"

SEEDS = {
    "00": b"Content-Type: image/png\r\n\r\n" + png(2, 2),
    "01": GIF,
    "02": b"Content-Type: text/html; charset=utf-8\r\nX-Note: a page\r\n\r\n<html><body>no</body></html>",
    "03": b"Content-Type: IMAGE/JPG ; q=1\r\nCache-Control: no-store\r\n\r\n" + jpeg(8, 8),
    "04": WEBP,
    "05": b"Content-Type: application/octet-stream\r\n\r\n" + png(1500, 40),
}


def main():
    seedlib.write_seeds("fetch_response", SEEDS)


if __name__ == "__main__":
    main()
