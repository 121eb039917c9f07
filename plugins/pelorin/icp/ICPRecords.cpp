/*
 * Undoes normalisation on finished records; the rigid version also rewrites its similarity so it
 * maps moving model space straight to fixed model space.
 */
#include "ICPRecords.h"

void ICPResult::denormalize()
{
    if (!normalized)
        return;
    points = (fixedScale * points).rowwise() + fixedCentroid.transpose();
}

void RigidICPResult::denormalize()
{
    ICPResult::denormalize();
    if (normalized) {
        scale = fixedScale * scale / movingScale;
        // Uses the scale just updated: fixedScale·(s·R·(x − movingCentroid)/movingScale + t) +
        // fixedCentroid expands to this translation.
        translation = fixedScale * translation + fixedCentroid - scale * rotation * movingCentroid;
    }
    // Fold the initial transform in; its translation is scaled like every moving point.
    Eigen::Matrix4d start = initialTransform;
    start.topRightCorner<3, 1>() *= scale;
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = rotation;
    step.topRightCorner<3, 1>() = translation;
    const Eigen::Matrix4d composed = step * start;
    rotation = composed.topLeftCorner<3, 3>();
    translation = composed.topRightCorner<3, 1>();
}
