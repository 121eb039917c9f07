#!/usr/bin/python3
# Reference results for the segmentation tests, computed with numpy and scipy.ndimage only.
# Usage: segmentation_oracle.py <op> <in.raw> <nx> <ny> <nz> <out.raw> [parameters...]
# Volumes are little-endian int16, x fastest (the order of an ITK image buffer).
#   threshold   lower upper label
#   region3d    i j k label          (6-connected piece of the seed's value, as label)
#   region2d    x y                  (nz must be 1; 4-connected piece of the seed's value)
#   morphology  dilate|erode|closing|opening|fill g r
#   maskop      0|1|2                (union, intersect, subtract of the first half of z by the
#                                     second half; the result replaces the first half)
import sys

import numpy as np
import scipy.ndimage as ndi

op, path, nx, ny, nz, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
p = sys.argv[7:]
v = np.fromfile(path, dtype="<i2").reshape(nz, ny, nx)

if op == "threshold":
    lo, hi, label = int(p[0]), int(p[1]), int(p[2])
    r = np.where((v >= lo) & (v <= hi), label, 0)
elif op == "region3d":
    i, j, k, label = int(p[0]), int(p[1]), int(p[2]), int(p[3])
    pieces, _ = ndi.label(v == v[k, j, i])  # default structure: face neighbours
    r = np.where(pieces == pieces[k, j, i], label, 0)
elif op == "region2d":
    x, y = int(p[0]), int(p[1])
    s = v[0]
    pieces, _ = ndi.label(s == s[y, x])
    r = np.where(pieces == pieces[y, x], s[y, x], 0)[None]
elif op == "morphology":
    name, g, rad = p[0], int(p[1]), int(p[2])
    zz, yy, xx = np.mgrid[-rad:rad + 1, -rad:rad + 1, -rad:rad + 1]
    ball = xx ** 2 + yy ** 2 + zz ** 2 <= (rad + 0.5) ** 2
    fg = v == g

    def dil(a):
        return ndi.binary_dilation(a, ball)

    def ero(a):
        return ndi.binary_erosion(a, ball, border_value=1)

    o = {
        "dilate": lambda: dil(fg),
        "erode": lambda: ero(fg),
        "closing": lambda: ero(dil(fg)),
        "opening": lambda: dil(ero(fg)),
        "fill": lambda: ndi.binary_fill_holes(fg),
    }[name]()
    rest = np.where(fg, 0, v)
    r = np.where(rest != 0, rest, np.where(o, g, 0))
elif op == "maskop":
    which = int(p[0])
    a, b = v[: nz // 2], v[nz // 2:]
    if which == 0:
        r = np.where(a == 0, b, a)
    elif which == 1:
        r = np.where(b == 0, 0, a)
    else:
        r = np.where(b != 0, 0, a)
    r = np.concatenate([r, b])
else:
    sys.exit("unknown op " + op)
r.astype("<i2").tofile(out)
