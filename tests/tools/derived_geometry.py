#!/usr/bin/python3
"""Source volumes for the derived-volume tests, and the check of what the tools saved.

  derived_geometry.py make <folder>
      writes the fixtures with nibabel: oblique.nii (20 degrees about z, spacing 0.9, 1.1,
      1.7), ras.nii (RAS diag(1.5, 1.5, 2)), las.nii (diag(-1.5, 1.5, 2): x to the
      patient's left, the image library's direction diag(1, -1, 1)), sagittal.nii (voxel axes to the front, the
      feet and the right, tilted 15 degrees about x), each with a ramp i + 10 j + 100 k and a twin
      *_other.nii on the same grid holding 3 i - 7 j + k, and a *_peak.nii with one bright
      voxel on a flat ground.
  derived_geometry.py check <jobs file>
      one job a line: label, source file, result file or DICOM folder, mode and its
      arguments. Modes, for the result voxel n' holding source voxel n:
        same                 n = n', same affine, same values
        minus <other>        n = n', same affine, values source - other
        peak                 the brightest voxel of the result stands where the source's does
        permute a b c        n[order[k]] = n'[k], every voxel keeps its patient position
        flip j               n = n' with n[j] = size - 1 - n'[j]; every voxel stands at its
                             source voxel's position mirrored along the source's axis j
                             about the plane through the patient origin normal to that axis
        crop a b c x y z     n = n' + (a, b, c), the result x by y by z voxels; every voxel
                             keeps its patient position and value
        placed               n is found from the two placements alone: the source voxel at
                             the result voxel's patient position (affine_src^-1 affine_out n'
                             for NIfTI), which must be a voxel of the source with the same value
        labels lo hi         as placed, for a mask: a voxel is set exactly where its source
                             voxel holds a value in [lo, hi]
        positions            as placed, without comparing the values
      Prints one JSON object a job: the largest position error (mm), the number of voxels
      whose value differs, whether the shape fits, and the largest difference of a saved
      affine from the source's.
  derived_geometry.py letters <file>
      the patient letters of the ends of each voxel axis of a NIfTI file, from its affine as
      nibabel reads it: three words "PN", P the letter of the axis's positive end and N of its
      negative end, in the patient frame of DICOM (x to the patient's left L, y to the
      posterior P, z to the head S; opposite ends R, A, I). An axis takes the letter of the
      largest component of its direction (the lower patient axis on a tie).
The positions come from the source's affine as nibabel reads it, in numpy; DICOM results are
read with pydicom and placed by their own Image Position and Orientation (Patient).
"""

import json
import os
import sys

import nibabel as nib
import numpy as np


def ramp(shape):
    i, j, k = np.meshgrid(*[np.arange(n) for n in shape], indexing='ij')
    return i + 10 * j + 100 * k


def fixtures(folder):
    a = np.deg2rad(20.0)
    rot = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    oblique = np.eye(4)
    oblique[:3, :3] = rot @ np.diag([0.9, 1.1, 1.7])
    oblique[:3, 3] = [12, -30, 40]
    ras = np.diag([1.5, 1.5, 2.0, 1.0])
    ras[:3, 3] = [-40, 25, -18]
    las = np.diag([-1.5, 1.5, 2.0, 1.0])
    las[:3, 3] = [33, -21, 7]
    # Voxel axes to the front, to the feet and to the right, tilted 15 degrees about x.
    b = np.deg2rad(15.0)
    tilt = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    sagittal = np.eye(4)
    sagittal[:3, :3] = tilt @ np.array([[0, 0, 1], [1, 0, 0], [0, -1, 0]]) @ np.diag([1.2, 0.8, 2.5])
    sagittal[:3, 3] = [5, -12, 60]
    shape = (9, 7, 6)
    i, j, k = np.meshgrid(*[np.arange(n) for n in shape], indexing='ij')
    peak = np.full(shape, 100)
    peak[6, 2, 4] = 3000
    for name, affine in (('oblique', oblique), ('ras', ras), ('las', las), ('sagittal', sagittal)):
        for suffix, data in (('', ramp(shape)), ('_other', 3 * i - 7 * j + k), ('_peak', peak)):
            img = nib.Nifti1Image(data.astype(np.int16), affine)
            img.set_qform(affine, code=1)
            img.set_sform(affine, code=1)
            nib.save(img, os.path.join(folder, name + suffix + '.nii'))


def positions(affine, shape):
    idx = np.stack(np.meshgrid(*[np.arange(n) for n in shape], indexing='ij'), axis=-1).astype(float)
    return idx @ affine[:3, :3].T + affine[:3, 3]


def read_nifti(path):
    img = nib.load(path)
    data = np.asanyarray(img.dataobj).astype(np.int64)
    return data, positions(img.affine, data.shape), img.affine


def read_dicom(folder):
    import pydicom
    from pydicom.pixel_data_handlers.util import apply_modality_lut
    slices = [pydicom.dcmread(os.path.join(folder, f)) for f in sorted(os.listdir(folder))]
    slices.sort(key=lambda ds: int(ds.InstanceNumber))
    data, where = [], []
    for ds in slices:
        pixels = apply_modality_lut(ds.pixel_array, ds).astype(np.int64)  # rows (j) x columns (i)
        row_dir = np.array([float(v) for v in ds.ImageOrientationPatient[:3]])
        col_dir = np.array([float(v) for v in ds.ImageOrientationPatient[3:]])
        between_rows, between_columns = (float(v) for v in ds.PixelSpacing)
        ipp = np.array([float(v) for v in ds.ImagePositionPatient])
        c, r = np.meshgrid(np.arange(pixels.shape[1]), np.arange(pixels.shape[0]), indexing='ij')
        lps = ipp + c[..., None] * between_columns * row_dir + r[..., None] * between_rows * col_dir
        data.append(pixels.T)
        where.append(lps * np.array([-1, -1, 1]))  # DICOM's LPS to nibabel's RAS
    return np.stack(data, axis=2), np.stack(where, axis=2), None


def source_voxels(out_pos, src_affine, src_shape):
    """The source voxel nearest to each result voxel's position, whether it lies inside the
    source, and how far (mm) the result voxel stands from it."""
    back = np.linalg.inv(src_affine)
    idx = out_pos @ back[:3, :3].T + back[:3, 3]
    near = np.rint(idx).astype(np.int64)
    inside = np.all((near >= 0) & (near < np.array(src_shape)), axis=-1)
    near_pos = near @ src_affine[:3, :3].T + src_affine[:3, 3]
    return np.clip(near, 0, np.array(src_shape) - 1), inside, np.linalg.norm(out_pos - near_pos, axis=-1)


def check(job):
    label, source, result, mode, args = job[0], job[1], job[2], job[3], job[4:]
    src, src_pos, src_affine = read_nifti(source)
    out, out_pos, out_affine = read_dicom(result) if os.path.isdir(result) else read_nifti(result)
    report = {'label': label, 'shape': True, 'error_mm': 0.0, 'wrong_values': 0, 'affine': None}
    if out_affine is not None:
        report['affine'] = float(np.abs(out_affine - src_affine).max())
    if mode in ('placed', 'labels', 'positions'):
        near, inside, error = source_voxels(out_pos, src_affine, src.shape)
        at = src[near[..., 0], near[..., 1], near[..., 2]]
        if mode == 'placed':
            wrong = at != out
        elif mode == 'positions':
            wrong = np.zeros(out.shape, bool)
        else:
            wrong = ((at >= int(args[0])) & (at <= int(args[1]))) != (out != 0)
        report['error_mm'] = float(error.max())
        report['wrong_values'] = int((~inside | wrong).sum())
        return report
    if mode in ('same', 'minus', 'peak'):
        expected, expected_pos = src, src_pos
        if mode == 'minus':
            other = np.asanyarray(nib.load(args[0]).dataobj).astype(np.int64)
            expected = np.clip(src - other, -32768, 32767)
    elif mode == 'permute':
        order = [int(a) for a in args]
        expected = np.transpose(src, order)
        expected_pos = np.transpose(src_pos, order + [3])
    elif mode == 'flip':
        axis = int(args[0])
        u = src_affine[:3, axis] / np.linalg.norm(src_affine[:3, axis])
        mirror = np.eye(3) - 2 * np.outer(u, u)
        expected = np.flip(src, axis)
        expected_pos = np.flip(src_pos, axis) @ mirror.T
    elif mode == 'crop':
        start = [int(a) for a in args[:3]]
        size = [int(a) for a in args[3:6]]
        cut = tuple(slice(b, b + n) for b, n in zip(start, size))
        if any(b + n > m for b, n, m in zip(start, size, src.shape)):
            raise SystemExit('crop outside the source: ' + ' '.join(args))
        expected, expected_pos = src[cut], src_pos[cut]
    else:
        raise SystemExit('unknown mode ' + mode)
    if out.shape != expected.shape:
        report['shape'] = False
        return report
    if mode == 'peak':
        at_out = np.unravel_index(np.argmax(out), out.shape)
        at_src = np.unravel_index(np.argmax(src), src.shape)
        report['error_mm'] = float(np.linalg.norm(out_pos[at_out] - src_pos[at_src]))
        return report
    report['error_mm'] = float(np.linalg.norm(out_pos - expected_pos, axis=-1).max())
    report['wrong_values'] = int((out != expected).sum())
    return report


def letters(path):
    # nibabel's affine is RAS: x to the right, y to the front. Turned into DICOM's LPS, the
    # frame whose letters the views name.
    columns = np.diag([-1.0, -1.0, 1.0]) @ nib.load(path).affine[:3, :3]
    words = []
    for axis in range(3):
        d = columns[:, axis]
        row = int(np.argmax(np.abs(d)))  # the first of equal largest components
        positive, negative = 'LPS'[row], 'RAI'[row]
        words.append(positive + negative if d[row] > 0 else negative + positive)
    return ' '.join(words)


def main():
    if sys.argv[1] == 'make':
        fixtures(sys.argv[2])
        return
    if sys.argv[1] == 'letters':
        print(letters(sys.argv[2]))
        return
    with open(sys.argv[2]) as f:
        for line in f:
            if line.strip():
                print(json.dumps(check(line.split())))


if __name__ == '__main__':
    main()
