#pragma once

#include "scene/annotations/AnnotationObject.h"

// An axis-aligned box (type "ROI"), used as a volume's region of interest. Centre and size
// in world millimetres; both start at 0.
//
// Corner c (0..7) = centre + ((x - 0.5) * size[0], (y - 0.5) * size[1], (z - 0.5) * size[2])
// with x, y, z the bits 0, 1, 2 of c (x fastest), the numbering VolumeObject uses too.
// Every setter recomputes the corners and emits modified; calculateBBX() does not signal.
//
// Drag: kind 1 grows or shrinks the box symmetrically about its centre by twice the drag on
// each axis (from the side where the drag started; sizes stay non-negative), kind 3 moves
// the centre by to - from, other kinds do nothing.
class TARVEX_EXPORT BBX : public AnnotationObject
{
    Q_OBJECT
public:
    explicit BBX(QObject* parent = nullptr);

    // Sets the centre (3 doubles).
    void setPos(const double* centre);
    // Sets the size only; the centre stays.
    void setPos(double w, double h, double d);
    void setPos(const double* centre, double w, double h, double d);
    void translate(const double* delta);

    const double* getPos() const { return centre; }
    const double* getSize() const { return size; }
    // The eight corners, 24 doubles, in the numbering above.
    const double* getBBX() const { return corners; }
    // The same corners as 24 floats, and the twelve edges as 24 corner indices (pairs), for
    // drawing.
    const float* getBBXf() const { return cornersF; }
    static const unsigned int* getEdgeIndices();

    void calculateBBX();

    void drawSelf(GLContextWnd* view) override;
    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    void saveState() override;
    void restoreState() override;

private:
    double centre[3] = {0, 0, 0};
    double size[3] = {0, 0, 0};
    double savedCentre[3] = {0, 0, 0};
    double savedSize[3] = {0, 0, 0};
    bool stateSaved = false;
    double corners[24] = {};
    float cornersF[24] = {};
};
