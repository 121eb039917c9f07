#pragma once

#include "scene/annotations/AnnotationObject.h"

// A point mark (type "Point3D"): a position in world millimetres (initially 0) drawn as a
// sphere of the radius (initially 2 mm). setPosition emits modified, setRadius does not.
// Any drag kind puts the point at `to`.
class TARVEX_EXPORT Point3D : public AnnotationObject
{
    Q_OBJECT
public:
    explicit Point3D(QObject* parent = nullptr);

    void setPosition(const double* p);
    const double* getPosition() const { return position; }
    void setRadius(double r) { radius = r; }
    double getRadius() const { return radius; }

    void drawSelf(GLContextWnd* view) override;
    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    void saveState() override;
    void restoreState() override;
    // One line "x y z\n" with nine significant digits in the stream's general format (the
    // stream's precision is left at 9).
    void serialize(std::ostream& out) override;
    using AnnotationObject::serialize;

private:
    double position[3] = {0, 0, 0};
    double savedPosition[3] = {0, 0, 0};
    double radius = 2.0;
    bool stateSaved = false;
};
