#!/usr/bin/python3
"""Brute-force references for the coherent point drift tests, written from the published
formulas (full posterior matrix, residual definitions of sigma^2, the paper's linear systems),
not from the library's algebra.

Usage: cpd_reference.py <command> <folder>. Inputs are <name>.txt matrices and scalars.txt
("name value" lines) in the folder; outputs are written as <name>.out (2-D, %.17g)."""
import os
import sys

import numpy as np
from scipy.spatial.distance import cdist


def load(folder):
    data = {}
    for entry in os.listdir(folder):
        if entry.endswith('.txt') and entry != 'scalars.txt':
            data[entry[:-4]] = np.atleast_2d(np.loadtxt(os.path.join(folder, entry), ndmin=2))
    scalars = {}
    path = os.path.join(folder, 'scalars.txt')
    if os.path.exists(path):
        for line in open(path):
            name, value = line.split()
            scalars[name] = float(value)
    return data, scalars


def save(folder, **outputs):
    for name, value in outputs.items():
        value = np.asarray(value, dtype=float)
        if value.ndim == 0:
            value = value.reshape(1, 1)
        elif value.ndim == 1:
            value = value.reshape(-1, 1)
        np.savetxt(os.path.join(folder, name + '.out'), value, fmt='%.17g')


def posterior(X, Y, sigma2, w):
    """Full M x N posterior matrix and the negative log-likelihood of the mixture."""
    N, D = X.shape
    M = Y.shape[0]
    K = np.exp(-cdist(Y, X, 'sqeuclidean') / (2.0 * sigma2))          # M x N
    c = (2.0 * np.pi * sigma2) ** (D / 2.0) * w / (1.0 - w) * M / N
    den = K.sum(axis=0) + c                                             # N
    P = K / den
    loss = -np.sum(np.log(den)) + N * D / 2.0 * np.log(sigma2)
    return P, loss


def weighted_residual(P, X, T):
    """sum_mn P_mn |x_n - t_m|^2."""
    return np.sum(P * cdist(T, X, 'sqeuclidean'))


def rigid_step(X, Y, P, with_scale):
    D = X.shape[1]
    Np = P.sum()
    mu_x = X.T @ P.sum(axis=0) / Np
    mu_y = Y.T @ P.sum(axis=1) / Np
    Xh = X - mu_x
    Yh = Y - mu_y
    A = Xh.T @ P.T @ Yh
    U, _, Vt = np.linalg.svd(A)
    C = np.eye(D)
    C[-1, -1] = np.linalg.det(U @ Vt)
    R = U @ C @ Vt
    s = np.trace(A.T @ R) / np.trace(Yh.T @ np.diag(P.sum(axis=1)) @ Yh) if with_scale else 1.0
    t = mu_x - s * R @ mu_y
    T = s * Y @ R.T + t
    return R, t, s, T, weighted_residual(P, X, T) / (Np * D)


def affine_step(X, Y, P):
    D = X.shape[1]
    Np = P.sum()
    mu_x = X.T @ P.sum(axis=0) / Np
    mu_y = Y.T @ P.sum(axis=1) / Np
    Xh = X - mu_x
    Yh = Y - mu_y
    B = (Xh.T @ P.T @ Yh) @ np.linalg.inv(Yh.T @ np.diag(P.sum(axis=1)) @ Yh)
    t = mu_x - B @ mu_y
    T = Y @ B.T + t
    return B, t, T, weighted_residual(P, X, T) / (Np * D)


def nonrigid_step(X, Y, P, G, sigma2, lam):
    D = X.shape[1]
    p1 = P.sum(axis=1)
    # (G + lambda sigma^2 d(P1)^-1) W = d(P1)^-1 P X - Y
    W = np.linalg.solve(G + lam * sigma2 * np.diag(1.0 / p1), (P @ X) / p1[:, None] - Y)
    T = Y + G @ W
    return W, T, weighted_residual(P, X, T) / (P.sum() * D)


def main():
    command, folder = sys.argv[1], sys.argv[2]
    data, s = load(folder)
    if command == 'gauss':
        S, T, w = data['source'], data['target'], data['weights'][:, 0]
        G = np.exp(-cdist(T, S, 'sqeuclidean') / s['h'] ** 2) @ w
        save(folder, sums=G)
    elif command == 'estep':
        X, Y = data['X'], data['Y']
        P, loss = posterior(X, Y, s['sigma2'], s['w'])
        save(folder, p1=P.sum(axis=1), pt1=P.sum(axis=0), px=P @ X, loss=loss)
    elif command == 'sigma2':
        X, Y = data['X'], data['Y']
        save(folder, sigma2=np.mean(cdist(Y, X, 'sqeuclidean')) / X.shape[1])
    elif command == 'kernel':
        Y = data['Y']
        save(folder, G=np.exp(-cdist(Y, Y, 'sqeuclidean') / (2.0 * s['beta'] ** 2)))
    elif command == 'eigh':
        values, vectors = np.linalg.eigh(data['G'])
        k = int(s['k'])
        save(folder, values=values[::-1][:k], vectors=vectors[:, ::-1][:, :k])
    elif command == 'rigid_step':
        X, Y = data['X'], data['Y']
        P, loss = posterior(X, Y, s['sigma2'], s['w'])
        R, t, scale, T, sigma2 = rigid_step(X, Y, P, s['scale'] != 0)
        save(folder, rotation=R, translation=t, scale=scale, points=T, sigma2=sigma2, loss=loss)
    elif command == 'affine_step':
        X, Y = data['X'], data['Y']
        P, loss = posterior(X, Y, s['sigma2'], s['w'])
        B, t, T, sigma2 = affine_step(X, Y, P)
        save(folder, matrix=B, translation=t, points=T, sigma2=sigma2, loss=loss)
    elif command == 'nonrigid_step':
        X, Y = data['X'], data['Y']
        P, loss = posterior(X, Y, s['sigma2'], s['w'])
        G = np.exp(-cdist(Y, Y, 'sqeuclidean') / (2.0 * s['beta'] ** 2))
        rank = int(s['rank'])
        if rank > 0:
            values, vectors = np.linalg.eigh(G)
            Q, L = vectors[:, -rank:], values[-rank:]
            G_used = Q @ np.diag(L) @ Q.T
        else:
            G_used = G
        W, T, sigma2 = nonrigid_step(X, Y, P, G_used, s['sigma2'], s['lambda'])
        save(folder, coefficients=W, points=T, sigma2=sigma2, loss=loss)
    else:
        raise SystemExit('unknown command ' + command)


if __name__ == '__main__':
    main()
