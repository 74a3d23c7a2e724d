#!/usr/bin/env python3
"""Draws the console's icons and writes them as .ico files (32-bit, with mask).

Run from this folder: python3 make_icons.py
"""
import math
import struct

SS = 4  # supersampling per axis


def render(size, shapes):
    """shapes: list of (coverage(x, y) -> bool, (r, g, b, a)), painted in order."""
    px = []
    for y in range(size):
        row = []
        for x in range(size):
            r = g = b = a = 0.0
            for sy in range(SS):
                for sx in range(SS):
                    fx = x + (sx + 0.5) / SS
                    fy = y + (sy + 0.5) / SS
                    cr = cg = cb = ca = 0.0
                    for inside, (sr, sg, sb, sa) in shapes:
                        if inside(fx, fy, size):
                            al = sa / 255.0
                            cr = sr * al + cr * (1 - al)
                            cg = sg * al + cg * (1 - al)
                            cb = sb * al + cb * (1 - al)
                            ca = al + ca * (1 - al)
                    r += cr; g += cg; b += cb; a += ca
            n = SS * SS
            a /= n
            if a > 0:
                row.append((int(r / n / a + 0.5), int(g / n / a + 0.5), int(b / n / a + 0.5), int(a * 255 + 0.5)))
            else:
                row.append((0, 0, 0, 0))
        px.append(row)
    return px


def disc(cx, cy, rad):
    return lambda x, y, s: (x / s * 16 - cx) ** 2 + (y / s * 16 - cy) ** 2 <= rad * rad


def rect(x0, y0, x1, y1, rr=0.0):
    def inside(x, y, s):
        u, v = x / s * 16, y / s * 16
        if not (x0 <= u <= x1 and y0 <= v <= y1):
            return False
        if rr <= 0:
            return True
        qx = min(max(u, x0 + rr), x1 - rr)
        qy = min(max(v, y0 + rr), y1 - rr)
        return (u - qx) ** 2 + (v - qy) ** 2 <= rr * rr
    return inside


def seg_dist(u, v, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(u - (ax + t * dx), v - (ay + t * dy))


def polyline(points, width):
    def inside(x, y, s):
        u, v = x / s * 16, y / s * 16
        return any(seg_dist(u, v, points[i], points[i + 1]) <= width / 2 for i in range(len(points) - 1))
    return inside


def arc(cx, cy, rad, a0, a1, width):
    def inside(x, y, s):
        u, v = x / s * 16, y / s * 16
        d = math.hypot(u - cx, v - cy)
        if abs(d - rad) > width / 2:
            return False
        ang = math.degrees(math.atan2(v - cy, u - cx)) % 360
        return (a0 <= ang <= a1) if a0 <= a1 else (ang >= a0 or ang <= a1)
    return inside


WHITE = (255, 255, 255, 255)
GREEN = (0, 160, 40, 255)
RED = (210, 30, 30, 255)
DARK = (40, 40, 40, 255)


def traffic(lit):
    colours = {0: (230, 30, 30, 255), 1: (250, 200, 0, 255), 2: (20, 200, 40, 255)}
    dim = {0: (90, 30, 30, 255), 1: (90, 80, 20, 255), 2: (20, 80, 30, 255)}
    shapes = [(rect(4.5, 0.5, 11.5, 15.5, 2.0), DARK)]
    for i, cy in enumerate((3.6, 8.0, 12.4)):
        shapes.append((disc(8, cy, 1.9), colours[i] if i == lit else dim[i]))
    return shapes


ICONS = {
    "checkmrk.ico": ([16], [(polyline([(2.5, 8.5), (6.2, 12.5), (13.5, 3.5)], 3.0), GREEN)]),
    "svrdown.ico": ([16], [(disc(8, 8, 7.5), RED),
                           (polyline([(5, 5), (11, 11)], 2.2), WHITE),
                           (polyline([(11, 5), (5, 11)], 2.2), WHITE)]),
    "unknown.ico": ([16], [(disc(8, 8, 7.5), GREEN),
                           (arc(8, 6, 2.6, 180, 90, 2.0), WHITE),
                           (polyline([(8, 8.6), (8, 10.0)], 2.0), WHITE),
                           (disc(8, 12.6, 1.2), WHITE)]),
    "trffcg.ico": ([16], traffic(2)),
    "trffcy.ico": ([16], traffic(1)),
    "trffcr.ico": ([16], traffic(0)),
    "gatewayconsole.ico": ([48, 32, 16], [(rect(0.5, 0.5, 15.5, 15.5, 3.0), (30, 90, 170, 255)),
                                      (rect(3.0, 10.0, 5.0, 13.0), WHITE),
                                      (rect(7.0, 7.0, 9.0, 13.0), WHITE),
                                      (rect(11.0, 4.0, 13.0, 13.0), WHITE)]),
}


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    blobs = []
    for size, px in images:
        xor = b""
        for row in reversed(px):
            for r, g, b, a in row:
                xor += bytes((b, g, r, a))
        stride = ((size + 31) // 32) * 4
        mask = b""
        for row in reversed(px):
            bits = bytearray(stride)
            for x, (_, _, _, a) in enumerate(row):
                if a == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits)
        bih = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        blobs.append((size, bih + xor + mask))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in blobs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b"".join(d for _, d in blobs)


if __name__ == "__main__":
    for name, (sizes, shapes) in ICONS.items():
        with open(name, "wb") as f:
            f.write(ico([(s, render(s, shapes)) for s in sizes]))
