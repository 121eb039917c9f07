#pragma once

#include "scene/annotations/AnnotationObject.h"

// A line segment (type "Line"), a distance measurement between two world points in
// millimetres (both initially 0). setPt1, setPt2 and translate emit modified.
// Drag: kind 1 moves the end point nearer to `from` (the first point on a tie) to `to`;
// kind 3 moves both points by to - from; other kinds do nothing.
class TARVEX_EXPORT Line3D : public AnnotationObject
{
    Q_OBJECT
public:
    explicit Line3D(QObject* parent = nullptr);

    void setPt1(double x, double y, double z);
    void setPt2(double x, double y, double z);
    const double* getPt1() const { return pt1; }
    const double* getPt2() const { return pt2; }
    void translate(double dx, double dy, double dz);
    // Euclidean length, mm.
    double distance() const;

    void drawSelf(GLContextWnd* view) override;
    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    void saveState() override;
    void restoreState() override;

private:
    double pt1[3] = {0, 0, 0};
    double pt2[3] = {0, 0, 0};
    double savedPt1[3] = {0, 0, 0};
    double savedPt2[3] = {0, 0, 0};
    bool stateSaved = false;
};
