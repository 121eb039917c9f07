#pragma once

class PointSetObject;

// Settings of one coherent point drift run, a plain block copied whole. The objects are not
// owned. Defaults are those of the module's form.
struct CPDParams
{
    // The kind of run; the values are the module form's type choices.
    enum Type
    {
        Rigid = 0,
        Affine = 1,
        Nonrigid = 2
    };

    PointSetObject* fixed = nullptr;  // fixed (target) object
    PointSetObject* moving = nullptr; // moving (source) object: the user's choice, not its clone
    Type type = Nonrigid;
    int maxIterations = 100;
    double outlierWeight = 0.1;
    double beta = 2.0;   // width of the non-rigid kernel
    double lambda = 3.0; // non-rigid regularisation weight
    double sigma2 = 1.0; // starting variance
    double tolerance = 1e-5;
    bool scale = true;       // rigid: estimate a uniform scale
    bool useFgt = true;      // E step through a fast Gauss transform
    int fgtMethod = 0;       // 0 DirectTree, 1 Ifgt, 2 Switched
    bool lowRank = true;     // non-rigid: low-rank kernel
    double breakpoint = 0.5; // bandwidth where Switched changes method
};
