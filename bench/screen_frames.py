#!/usr/bin/env python3
"""Streams one region of the X screen to standard output, frame after frame,
until the reader goes away: per frame 16 bytes (the capture's start and end
on the monotonic clock, in ns, little-endian) and then width * height pixels
of 4 bytes (blue, green, red, unused).

    screen_frames.py X Y WIDTH HEIGHT [PAUSE_MS]

The pause between captures (default 20 ms) keeps the cost of watching small
next to the program being watched."""
import ctypes
import struct
import sys
import time


class XImage(ctypes.Structure):
    # The leading members of Xlib's XImage; the rest is not read.
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


def main():
    x, y, w, h = (int(a) for a in sys.argv[1:5])
    pause = (int(sys.argv[5]) if len(sys.argv) > 5 else 20) / 1000
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XGetImage.restype = ctypes.POINTER(XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("screen_frames: cannot open the display")
    root = xlib.XDefaultRootWindow(display)
    out = sys.stdout.buffer
    z_pixmap = 2
    while True:
        began = time.monotonic_ns()
        image = xlib.XGetImage(display, root, x, y, w, h, 0xFFFFFFFF, z_pixmap)
        ended = time.monotonic_ns()
        if not image:
            sys.exit("screen_frames: XGetImage failed")
        img = image.contents
        if img.bits_per_pixel != 32:
            sys.exit("screen_frames: the screen needs 32 bits per pixel")
        rows = ctypes.string_at(img.data, img.bytes_per_line * h)
        if img.bytes_per_line != w * 4:
            rows = b"".join(rows[r * img.bytes_per_line:r * img.bytes_per_line + w * 4] for r in range(h))
        try:
            out.write(struct.pack("<QQ", began, ended) + rows)
            out.flush()
        except BrokenPipeError:
            return
        # What XDestroyImage (a macro) does for an image of XGetImage.
        xlib.XFree(ctypes.c_void_p(img.data))
        xlib.XFree(image)
        time.sleep(pause)


if __name__ == "__main__":
    main()
