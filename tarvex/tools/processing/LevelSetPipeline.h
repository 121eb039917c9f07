#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

// GCC 12 cannot see that ITK's 2-D neighbourhood operators index their size within bounds and
// warns (-Warray-bounds) inside itkSize.h wherever they are instantiated; the warning is the
// compiler's, not the library's nor ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
#include <itkImage.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <array>
#include <memory>
#include <vector>

// The 2-D geodesic active contour of the level-set tool: one set of ITK filters, built once
// and rewired for the chosen start (a mask region's signed distance map, or fast-marching
// circles around seed points), run on one slice. The speed image is the slice smoothed by
// curvature-driven diffusion, its gradient magnitude and a sigmoid, or (feature map) the
// slice rescaled to [0, 1]. The result is `label` where the final level set is at most 0.
class TARVEX_EXPORT LevelSetPipeline
{
public:
    enum class Start
    {
        None,
        Region,
        Seeds
    };

    struct Parameters
    {
        double timeStep = 0.06;
        double smoothIterations = 5;
        double conductance = 3;
        double alpha = -20;
        double beta = 100;
        double sigma = 1;
        double propagation = 0.2;
        double curvature = 1;
        double advection = 1;
        double rms = 0.02;
        double iterations = 1000;
        bool featureMap = false;
        double distance = 5; // seeds: the start circles' radius (millimetres)
    };

    using FloatSlice = itk::Image<float, 2>;
    using Seed = std::array<long, 2>;

    LevelSetPipeline();
    ~LevelSetPipeline();
    LevelSetPipeline(const LevelSetPipeline&) = delete;
    LevelSetPipeline& operator=(const LevelSetPipeline&) = delete;

    // Wires the filters for `start`; None leaves everything unwired (runs then give null).
    void build(Start start);
    Start wiring() const { return start; }

    // One segmentation. Null, with one log line, when the library refuses it (e.g. sigma
    // 0; the filters are then made anew, so the next run works), when the wiring does not
    // match, or for missing input; seeds outside the slice are left out, and none left gives
    // null (logged).
    SliceImagePointer runRegion(
        const SliceImagePointer& slice, const SliceImagePointer& maskSlice, const Parameters& p, short label);
    SliceImagePointer runSeeds(
        const SliceImagePointer& slice, const std::vector<Seed>& seeds, const Parameters& p, short label);

    // The start level set of the last run (null before one).
    FloatSlice::Pointer initialLevelSet() const;

private:
    struct Filters;
    // New filters with their fixed settings, wired for the current start.
    void reset();
    SliceImagePointer run(const SliceImagePointer& slice, const Parameters& p, short label);

    std::unique_ptr<Filters> filters;
    Start start = Start::None;
};
