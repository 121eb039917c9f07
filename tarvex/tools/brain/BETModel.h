#pragma once

#include "TarvexExport.h"
#include "tools/brain/DeformableObject.h"
#include "tools/brain/SurfaceStepping.h"

// The brain-extraction surface (type "BET-Brain"): a deformable icosphere stepped on the GPU
// with the views' surface-step program, in the GL context of a view, by transform feedback.
// The setters only store; they take effect at the next iterate. t2, t98, t and tm must be
// set before the first iterate. The CPU copy of the vertices is refreshed when a run ends.
class TARVEX_EXPORT BETModel : public DeformableObject
{
    Q_OBJECT
public:
    explicit BETModel(QObject* parent = nullptr);
    ~BETModel() override;

    // A brain model is not cloned: null.
    PointSetObject* clone() override;

    // Runs `steps` update steps (plus one when odd) in `view`'s context on its current
    // volume, from the current positions: the object must be in the Scene, so that the
    // master view holds its vertex buffer. Nothing happens for steps <= 0, without a GL
    // context, current volume, vertices, neighbour table, uploaded buffer or usable program.
    // With auto iteration, after every 1000th step a run whose largest one-step move is
    // below 0.5 mm stops and logs "Iteration Times: <steps done>". Afterwards the vertex
    // array equals the GPU buffer (new positions and normals, colours kept); no signal.
    void iterate(GLContextWnd* view, int steps) override;

    void setIntensityParam(int t2, int t98, int t, int tm);
    void setRBTParam(float alpha, float beta, float bt, float theta);
    void setAB(float a, float b);
    void setDepthInto(int d1, int d2);
    void outlierTestOnOff(bool on) { rule.outlierTest = on ? 1 : 0; }
    void setOutlierValue(int value) { rule.outlierValue = value; }
    void setAutoIteration(bool on) { autoIteration = on; }

    bool getAutoIteration() const { return autoIteration; }
    int getOutlierTest() const { return rule.outlierTest; }
    int getOutlierValue() const { return rule.outlierValue; }
    // (t2, t98, t, tm)
    void getIntensityParam(int* out) const;

private:
    bool autoIteration = true;
    surfacestep::RuleParameters rule;
};
