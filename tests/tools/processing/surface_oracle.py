"""Reference surfaces from Debian's python VTK for the processing tests.

usage: surface_oracle.py RAW NX NY NZ SX SY SZ OX OY OZ MODE VALUE OUT
  RAW   little-endian int16 voxels, x fastest
  MODE  mc (marching cubes, gradients and scalars off, normals on),
        dmc (discrete marching cubes, scalars off),
        dmcsmooth (dmc, then 100 Laplacian iterations, relaxation 0.1, feature edges off,
        boundary smoothing on)
  OUT   float64 triangles, 9 values each (three corners); for mc followed by the point
        normals of the corners, 9 more values a triangle
"""
import sys

import numpy as np
import vtk
from vtk.util import numpy_support as ns

raw, nx, ny, nz, sx, sy, sz, ox, oy, oz, mode, value, out = sys.argv[1:]
dims = (int(nx), int(ny), int(nz))
voxels = np.fromfile(raw, dtype="<i2")
image = vtk.vtkImageData()
image.SetDimensions(*dims)
image.SetSpacing(float(sx), float(sy), float(sz))
image.SetOrigin(float(ox), float(oy), float(oz))
image.GetPointData().SetScalars(ns.numpy_to_vtk(voxels, deep=1, array_type=vtk.VTK_SHORT))

if mode == "mc":
    f = vtk.vtkMarchingCubes()
    f.ComputeGradientsOff()
    f.ComputeScalarsOff()
    f.ComputeNormalsOn()
else:
    f = vtk.vtkDiscreteMarchingCubes()
    f.ComputeScalarsOff()
f.SetInputData(image)
f.SetValue(0, float(value))
f.Update()
surface = f.GetOutput()
if mode == "dmcsmooth":
    s = vtk.vtkSmoothPolyDataFilter()
    s.SetInputData(surface)
    s.SetNumberOfIterations(100)
    s.SetRelaxationFactor(0.1)
    s.FeatureEdgeSmoothingOff()
    s.BoundarySmoothingOn()
    s.Update()
    surface = s.GetOutput()

points = ns.vtk_to_numpy(surface.GetPoints().GetData()).astype(np.float64)
tris = ns.vtk_to_numpy(surface.GetPolys().GetConnectivityArray()).reshape(-1, 3)
result = points[tris].reshape(-1, 9)
if mode == "mc":
    normals = ns.vtk_to_numpy(surface.GetPointData().GetNormals()).astype(np.float64)
    result = np.hstack([result, normals[tris].reshape(-1, 9)])
result.tofile(out)
