#pragma once

#include <QString>

namespace glview {

// Whether volume gradients are computed on the graphics card for GL vendor `vendor`
// (GL_VENDOR): NVIDIA and ATI. Every other vendor, Mesa's software renderer among them, gets
// them from the processor; loaders then announce their voxels while the gradient runs and the
// views stage the textures meanwhile. The master view tells its choice through
// GLContextWnd::gradientModeChosen.
inline bool gradientsOnTheCard(const QString& vendor)
{
    return vendor.contains(QLatin1String("NVIDIA")) || vendor.contains(QLatin1String("ATI"));
}

} // namespace glview
