#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

class PointSetObject;

// The record every ICP run produces and reports. A value type: copies are deep (the point
// matrix is copied), so records travel between threads by value.
//
// Frames: `points` are in the fixed object's model space; while `normalized` is set and the
// record has not been denormalised they are in normalised coordinates ((p − centroid) / scale
// of the fixed side). A fresh record is value-initialised: no points, identity transform,
// residual NaN, counts and times 0, not normalised, centroids 0 and scales 1, so a refused
// run hands out no uninitialised numbers.
struct ICPResult
{
    virtual ~ICPResult() = default;

    Eigen::Matrix<double, Eigen::Dynamic, 3> points;
    // Moving model space -> fixed model space at the start of the run.
    Eigen::Matrix4d initialTransform = Eigen::Matrix4d::Identity();
    // RMS distance of the moving points to their nearest fixed points.
    double residual = std::numeric_limits<double>::quiet_NaN();
    int level = 0;
    // During a run: the current iteration of the level (from 1); after it: the total.
    uint64_t iterations = 0;
    int64_t runtime = 0;       // milliseconds, set at the end of the run
    int64_t iterationTime = 0; // milliseconds, the last iteration
    bool normalized = false;
    Eigen::Vector3d fixedCentroid = Eigen::Vector3d::Zero();
    double fixedScale = 1.0;
    Eigen::Vector3d movingCentroid = Eigen::Vector3d::Zero();
    double movingScale = 1.0;

    // Maps normalised points back into the fixed object's units (p ↦ fixedScale·p +
    // fixedCentroid). Does nothing unless `normalized`; the flag stays set, so call it once.
    virtual void denormalize();
};

struct NonrigidICPResult : ICPResult
{ };

// Adds the accumulated similarity: during a run row i of `points` equals
// scale·rotation·p_i + translation, p_i being moving point i as the run started (after the
// initial transform and any normalisation). After denormalize() it maps a vertex x in the
// moving object's model space to scale·rotation·x + translation in the fixed object's.
struct RigidICPResult : ICPResult
{
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    double scale = 1.0;

    void denormalize() override;
};

// Parameter blocks, plain values copied whole into a transform. The objects are not owned.
struct RigidICPParams
{
    PointSetObject* fixed = nullptr;
    PointSetObject* moving = nullptr;
    uint64_t maxIterations = 100; // per level; 0 makes none
    double tolerance = 1e-5;      // relative change of the residual that ends a level
    bool linkedScaling = true;    // one normalisation scale for both sets
    bool normalized = false;
    int levels = 1;
    bool scale = false; // estimate a uniform scale
};

struct NonrigidICPParams
{
    PointSetObject* fixed = nullptr;
    PointSetObject* moving = nullptr;
    uint64_t maxIterations = 100;
    double tolerance = 1e-5;
    bool linkedScaling = false;
    bool normalized = false;
    int levels = 1;
    std::vector<double> stiffness;              // one value per level, each > 0
    double landmarkWeight = 1.0;                // β
    double translationWeight = 1.0;             // γ, > 0
    std::vector<std::pair<int, int>> landmarks; // (moving vertex, fixed vertex)
    double matchThreshold = 0.8;                // normals must agree above this dot product
};
