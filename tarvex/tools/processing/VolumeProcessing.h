#pragma once

#include "TarvexExport.h"

class BBX;
class Scene;
class VolumeMask;
class VolumeObject;

// Whole-volume processing. Each function leaves its inputs unchanged and hands its result, a
// new VolumeObject without parent, to `scene` (Scene::addVolume), which owns it from then on.
// The result is also returned (null when nothing was added) so that callers can select it.
//
// A null volume (or box) does nothing, silently. Other failures add nothing and write one log
// line: a volume without image, a library (ITK) error or failed allocation inside the
// function, a null scene, and the refusals listed per function. GUI thread only (the Scene
// is).

// A copy of `image` where the voxel of `mask` (a volume used as a mask) is non-zero and -1000
// elsewhere; named "<image>_mask", with the image's direction matrix, axis names,
// window/level and ISO value.
// Refused (logged) when either volume is null or without an image, or when the two volumes
// differ in dimensions.
TARVEX_EXPORT VolumeObject* applyMask(VolumeObject* image, VolumeObject* mask, Scene* scene);

// The voxels of `volume` inside `box` (world mm; centre getPos, edge lengths getSize): per
// axis, start = round((c - l/2 - origin) / spacing) raised to 0 and end = round((c + l/2 -
// origin) / spacing) lowered to dims - 1. The crop is named "<volume>_crop" and stands where
// the kept voxels stand, in the scene and in the patient frame: its origin is the source's
// scene position of the start index k (origin + spacing k), its patient origin the source's
// patient position of k (patient origin + D spacing k, D the direction matrix), with the
// source's spacing, direction matrix, axis names, window/level and ISO value, and the
// gradient cut to the same region when the source has one. It lies in the source's whole
// (VolumeObject's Geometry) at the source's start there plus k, so that tools on it draw
// their results where they draw them on that whole. Nothing happens
// without a volume or box; a box that misses the volume (end < start on some axis) adds
// nothing and is logged. The source's requested region is reset to the whole image.
TARVEX_EXPORT VolumeObject* cropVolume(VolumeObject* volume, BBX* box, Scene* scene);

// A new unnamed volume holding VolumeObject::getReorientedImage() of `volume` (the default
// settings of a new volume otherwise), saved where that image stands and drawn as
// derivedvolume::takeResult draws a result whose voxels keep their patient positions. Nothing
// happens without a volume; a failed reorientation (logged by the volume) adds nothing, and so
// does (with a log line) an image whose voxels do not fall on the source's.
TARVEX_EXPORT VolumeObject* reorient(VolumeObject* volume, Scene* scene);

// Discrete Gaussian smoothing with variance 0.1 on every axis (ITK's other defaults); named
// "<volume>_smooth" with the source's direction matrix, axis names, window/level and ISO
// value. Nothing happens
// without a volume.
TARVEX_EXPORT VolumeObject* smoothingVolume(VolumeObject* volume, Scene* scene);

// Dice overlap 2|A n B| / (|A| + |B|) of the foregrounds (any value > 0) of two masks.
// Conventions for the cases that would be 0 / 0: two masks without foreground give 1 (they
// agree everywhere); masks of different sizes (in any direction, also with equal voxel
// counts), or a null mask or one without image, give NaN with one log line (they cannot be
// compared).
TARVEX_EXPORT double dice(VolumeMask* a, VolumeMask* b);
