#!/usr/bin/python3
"""Anisotropic diffusion of a profile that varies along x only (numpy, Debian's python3).

  diffusion_oracle.py <gradient|curvature> <iterations> <time step> <conductance> <v0> <v1> ...

Explicit steps u += dt * update on unit spacing with zero-flux ends. Before every step the
conductance scale K = -2 kappa^2 <g^2>, <g^2> the mean over the voxels of the squared central
difference (u[i+1] - u[i-1]) / 2. With f = u[i+1] - u[i], b = u[i] - u[i-1] and C(d) = exp(d^2 / K):
  gradient (Perona-Malik):  update = C(f) f - C(b) b
  curvature (modified curvature diffusion): s = C(f) f / |f| - C(b) b / |b|, times the upwind
  gradient magnitude: sqrt(min(b, 0)^2 + max(f, 0)^2) where s > 0, else
  sqrt(max(b, 0)^2 + min(f, 0)^2).
A profile constant along y and z has no cross terms, so these are the 3-D equations on it.
Prints the profile after the last step, truncated towards zero as a cast to a short does.
"""
import sys

import numpy as np


def diffuse(kind, u, iterations, dt, kappa):
    for _ in range(iterations):
        padded = np.pad(u, 1, mode="edge")
        g2 = np.mean(((padded[2:] - padded[:-2]) / 2) ** 2)
        k = -2.0 * kappa * kappa * g2
        f = padded[2:] - u
        b = u - padded[:-2]
        cf = np.exp(f * f / k) if k != 0 else np.zeros_like(u)
        cb = np.exp(b * b / k) if k != 0 else np.zeros_like(u)
        if kind == "gradient":
            update = cf * f - cb * b
        else:
            s = cf * f / np.sqrt(1e-10 + f * f) - cb * b / np.sqrt(1e-10 + b * b)
            up = np.where(s > 0, np.minimum(b, 0) ** 2 + np.maximum(f, 0) ** 2,
                          np.maximum(b, 0) ** 2 + np.minimum(f, 0) ** 2)
            update = np.sqrt(up) * s
        u = u + dt * update
    return u


if __name__ == "__main__":
    kind, iterations, dt, kappa = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    profile = np.array([float(v) for v in sys.argv[5:]])
    print(" ".join(str(int(v)) for v in np.trunc(diffuse(kind, profile, iterations, dt, kappa))))
