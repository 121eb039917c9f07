#pragma once

// Runs segmentation_oracle.py (numpy and scipy.ndimage in Debian's python3) on an int16
// volume and reads its int16 answer back.
#include "scene/images/VolumeTypes.h"

#include <QStringList>

#include <vector>

namespace segtest {

// Voxels of `image` in buffer order (x fastest).
std::vector<short> voxels(const VolumeImagePointer& image);
// The oracle's result for `op` on `values` of nx x ny x nz voxels; empty (and a message on
// stderr) when python failed, which the caller turns into a test failure.
std::vector<short> oracle(
    const QString& op, const std::vector<short>& values, int nx, int ny, int nz, const QStringList& parameters);

} // namespace segtest
