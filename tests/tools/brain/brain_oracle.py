#!/usr/bin/python3
"""Independent numpy answers for the brain extraction tests (Debian's python3).

  brain_oracle.py stats <json>    intensity statistics of an int16 volume
  brain_oracle.py ball <json>     a ball of voxel centres (numpy) and VTK's stencil of a mesh
  brain_oracle.py rows <json>     closed polygons filled into one slice, row by row

Every answer is one JSON object on standard output.
"""
import json
import sys

import numpy as np


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def stats(a):
    nx, ny, nz = a["dims"]
    vol = np.fromfile(a["file"], dtype="<i2").reshape(nz, ny, nx)
    s = max(int(a["sampling"]), 1)
    sp = np.array(a["spacing"], dtype=np.float64)
    org = np.array(a["origin"], dtype=np.float64)
    kk, jj, ii = np.meshgrid(np.arange(0, nz, s), np.arange(0, ny, s), np.arange(0, nx, s), indexing="ij")
    pos = np.stack([org[0] + ii * sp[0], org[1] + jj * sp[1], org[2] + kk * sp[2]], axis=-1).reshape(-1, 3)
    vals = vol[::s, ::s, ::s].reshape(-1).astype(np.int64)
    box = a.get("box")
    if box is not None:
        c = np.array(box["centre"], dtype=np.float64)
        half = np.array(box["lengths"], dtype=np.float64) / 2
        keep = np.all(np.abs(pos - c) <= half, axis=1)
        pos, vals = pos[keep], vals[keep]
    if vals.size == 0:
        return {"valid": False}
    lo, hi = int(vals.min()), int(vals.max())
    w = (hi - lo) / 1023.0
    bins = round_half_away((vals - lo) / w).astype(np.int64) if w > 0 else np.zeros(vals.size, dtype=np.int64)
    hist = np.bincount(np.clip(bins, 0, 1023), minlength=1024)
    share = np.cumsum(hist) / vals.size
    t2 = int(round_half_away(np.argmax(share >= 0.02) * w + lo))
    t98 = int(round_half_away(np.argmax(share >= 0.98) * w + lo))
    t = int(np.trunc(0.1 * t98 + 0.9 * t2))
    if box is not None:
        centre = np.array(box["centre"], dtype=np.float64)
        radius = min(box["lengths"]) / 3.0
    else:
        bright = pos[vals >= t]
        centre = bright.mean(axis=0)
        deviation = np.sqrt(((bright - centre) ** 2).sum(axis=0) / bright.shape[0])
        radius = a["factor"] * deviation.min()
    d = np.sqrt(((pos - centre) ** 2).sum(axis=1))
    inside = np.sort(vals[d <= radius])
    if inside.size == 0:
        inside = np.sort(vals)
    return {"valid": True, "t2": t2, "t98": t98, "t": t, "tm": int(inside[inside.size // 2]),
            "centre": [float(x) for x in centre], "radius": float(radius)}


def ball(a):
    """A ball of radius r about c on a grid (numpy, voxel centres), and VTK's stencil of the
    given triangles on the same grid; both as 0/1 int8 files, x fastest."""
    import vtk
    from vtk.util import numpy_support

    nx, ny, nz = a["dims"]
    sp, org = a["spacing"], a["origin"]
    k, j, i = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    x, y, z = org[0] + i * sp[0], org[1] + j * sp[1], org[2] + k * sp[2]
    c, r = a["centre"], a["radius"]
    inside = ((x - c[0]) ** 2 + (y - c[1]) ** 2 + (z - c[2]) ** 2 <= r * r).astype(np.int8)
    inside.tofile(a["ballOut"])

    points = np.fromfile(a["points"], dtype="<f4").reshape(-1, 3)
    triangles = np.fromfile(a["triangles"], dtype="<u4").reshape(-1, 3)
    pts = vtk.vtkPoints()
    pts.SetData(numpy_support.numpy_to_vtk(points.astype(np.float64), deep=True))
    cells = vtk.vtkCellArray()
    for t in triangles:
        cells.InsertNextCell(3, [int(t[0]), int(t[1]), int(t[2])])
    poly = vtk.vtkPolyData()
    poly.SetPoints(pts)
    poly.SetPolys(cells)
    stencil = vtk.vtkPolyDataToImageStencil()
    stencil.SetInputData(poly)
    stencil.SetOutputOrigin(*org)
    stencil.SetOutputSpacing(*sp)
    stencil.SetOutputWholeExtent(0, nx - 1, 0, ny - 1, 0, nz - 1)
    image = vtk.vtkImageStencilToImage()
    image.SetInputConnection(stencil.GetOutputPort())
    image.SetInsideValue(1)
    image.SetOutsideValue(0)
    image.SetOutputScalarTypeToUnsignedChar()
    image.Update()
    out = numpy_support.vtk_to_numpy(image.GetOutput().GetPointData().GetScalars()).astype(np.int8)
    out.tofile(a["stencilOut"])
    return {"ball": int(inside.sum()), "stencil": int(out.sum())}


def rows(a):
    """Closed polygons filled into an nx x ny slice by the row rule: rows from round(ymin) to
    round(ymax) at y = j sy + oy; an edge (p, q) with a = p.y - y, b = q.y - y crosses when
    a b <= 1e-9 and |a| + |b| > 1e-9, at x = (1 - t) p.x + t q.x, t = |a| / (|a| + |b|);
    crossings sorted and taken in pairs, each pair filling the columns round(x1) .. round(x2)
    (halves away from zero), clipped to the grid. Also reports how far the fixture keeps from
    the rule's knife edges: the smallest distance of a vertex from a row line and of a
    crossing from a half column (both in voxels), and how many row ends round otherwise than
    the voxel centres between the crossings would give."""
    nx, ny = a["dims"]
    sx, sy = a["spacing"]
    ox, oy = a["origin"]
    polygons = [np.array(p, dtype=np.float64) for p in a["polygons"]]
    edges = np.concatenate([np.stack([p, np.roll(p, -1, axis=0)], axis=1) for p in polygons])
    ys = np.concatenate([p[:, 1] for p in polygons])
    out = np.zeros((ny, nx), dtype=np.int64)
    j0 = max(0, int(round_half_away((ys.min() - oy) / sy)))
    j1 = min(ny - 1, int(round_half_away((ys.max() - oy) / sy)))
    row_gap = np.min(np.abs((ys - oy) / sy - np.round((ys - oy) / sy)))
    half_gap, differing = np.inf, 0
    for j in range(j0, j1 + 1):
        y = j * sy + oy
        pa = edges[:, 0, 1] - y
        pb = edges[:, 1, 1] - y
        hit = (pa * pb <= 1e-9) & (np.abs(pa) + np.abs(pb) > 1e-9)
        t = np.abs(pa[hit]) / (np.abs(pa[hit]) + np.abs(pb[hit]))
        xs = np.sort((1 - t) * edges[hit, 0, 0] + t * edges[hit, 1, 0])
        for x1, x2 in zip(xs[0::2], xs[1::2]):
            c1, c2 = (x1 - ox) / sx, (x2 - ox) / sx
            half_gap = min(half_gap, abs(c1 - np.floor(c1) - 0.5), abs(c2 - np.floor(c2) - 0.5))
            i1, i2 = int(round_half_away(c1)), int(round_half_away(c2))
            differing += (i1 != np.ceil(c1)) + (i2 != np.floor(c2))
            out[j, max(0, i1):min(nx - 1, i2) + 1] = 1
    return {"labels": [int(v) for v in out.reshape(-1)], "rowGap": float(row_gap), "halfGap": float(half_gap),
            "differing": int(differing)}


if __name__ == "__main__":
    request = json.loads(sys.argv[2])
    answer = {"stats": stats, "ball": ball, "rows": rows}[sys.argv[1]](request)
    print(json.dumps(answer))
