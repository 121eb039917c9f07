#pragma once

#include "scene/annotations/AnnotationObject.h"

#include <vector>

// A polygon drawn on one slice (type "Polygon"): control points in world millimetres, the
// slice orientation (0, 1, 2: the axis the slice is perpendicular to; initially 2) and the
// slice index along it (initially -1, i.e. on no slice), and a closed flag (initially 0).
// Filling it into voxels is VolumeObject::generateMaskUsingContour, which treats the
// polygon as closed whatever the flag says.
//
// Signals: addControlPoint and setClosedFlag emit modified; setOrientation and setSliceInd
// do not. Drag: kind 1 moves the first control point (in list order) lying within 0.1 mm of
// `from` to `to`; other kinds, or no point that near, change nothing.
class TARVEX_EXPORT Contour : public AnnotationObject
{
    Q_OBJECT
public:
    explicit Contour(QObject* parent = nullptr);

    // Appends three coordinates.
    void addControlPoint(const double* p);
    // Three doubles a point, in the order added.
    const std::vector<double>& getControlPoints() const { return controlPoints; }

    void setOrientation(int o) { orientation = o; }
    int getOrientation() const { return orientation; }
    void setSliceInd(int index) { sliceIndex = index; }
    int getSliceInd() const { return sliceIndex; }
    void setClosedFlag(int closed);
    bool isPolygonClosed() const { return closedFlag != 0; }

    void drawSelf(GLContextWnd* view) override;
    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    void saveState() override;
    void restoreState() override;

private:
    std::vector<double> controlPoints;
    int orientation = 2;
    int sliceIndex = -1;
    int closedFlag = 0;
    std::vector<double> savedControlPoints;
    bool stateSaved = false;
};
