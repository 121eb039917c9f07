#pragma once

#include "scene/widgets/WidgetObject.h"

class AxisObject;
class ICOSphere;

// The coordinate-frame gizmo (type "Frame"): arrows "X" (red), "Y" (green), "Z" (blue) of
// length `size` and a white ball "O" of radius 1.5 x the arrows' shaft radius (size / 20) at
// the origin. The arrows follow the frame's own transform node as widgets, the ball as a
// point set, so they move with the frame's pose.
//
// Attached to an object, the frame stands at the object's gravity centre in world
// coordinates with its orientation, follows every pose change of it, and is sized to half
// the object's largest world extent. The object's frame pointer (PointSetObject::getFrame)
// names the frame while attached. Neither deletes the other: when the object is destroyed
// the frame returns to the identity pose and forgets it; when the frame is destroyed it
// detaches first.
//
// Drags (called by the 3-D view at every mouse move, after it saved the attached object's
// pose with savePose at the press): `picked` is the object under the press, d a drag vector
// in world millimetres; the object moves by minus d. The handle is the frame's body that
// contains `picked`: "X", "Y", "Z" select the object's own axis of that name (column of the
// rotation of its orientation), the ball means a free move for translations and the X axis
// for turns. For an axis a, s = -(d . a); a turn is by 3.14 |s| / size radians about a when
// s > 0 and about -a otherwise (a drag of the frame's size turns by 3.14). d and the centre
// are brought into the frame of the object's transform node first when it follows one.
// Nothing happens without attached object, for a null d, or when `picked` is not part of
// the frame.
class TARVEX_EXPORT AxisFrameObject : public WidgetObject
{
    Q_OBJECT
public:
    // A size that is not positive and finite becomes 100, the arrows' default, so that the
    // turn angle (which divides by the size) stays finite.
    explicit AxisFrameObject(double size, QObject* parent = nullptr);
    // Detaches from its object first.
    ~AxisFrameObject() override;

    double getSize() const { return size; }
    // Arrows' length := size, ball radius := 1.5 x the new shaft radius. Ignored unless
    // size is positive and finite.
    void setSize(double size);

    AxisObject* getArrow(int i) const { return (i >= 0 && i < 3) ? arrows[i] : nullptr; }
    ICOSphere* getBall() const { return ball; }

    // Attach to `object` and follow it (see above), or detach (null: identity pose). The
    // object already attached again does nothing. Refused with a log line: the frame itself,
    // one of its own parts, or a frame whose chain of attached frames leads back to this one
    // (each would place the other without end).
    void setAttachedObject(PointSetObject* object) override;

    // Restores the object's saved pose, then moves it along the handle's axis by s (axis
    // handles) or by -d (the ball).
    void dragTranslateObject(PointSetObject* picked, const double* d);
    // Restores the object's saved pose, then turns it about the handle's axis through the
    // frame's position (the object's gravity centre).
    void dragRotateObject(PointSetObject* picked, const double* d);

    // Target drags of a robot's flange frame. The frame's pose at the press (captured from
    // its followed node, WidgetObject::capturePose) is moved along the handle's axis by s
    // (axis handles) or by -d (the ball), or turned about the handle's axis as above, and
    // handed, in the top object's model frame and millimetres, to the top object when it is
    // a TargetPoseReceiver (a robot), which poses itself by inverse kinematics. Nothing
    // happens for any other top object, a null d or a `picked` that is not part of the frame.
    void dragTranslateTarget(PointSetObject* picked, const double* d);
    void dragRotateTarget(PointSetObject* picked, const double* d);

public slots:
    // Place the frame on the attached object again.
    void attachedPoseChanged();
    // The attached object is being destroyed: identity pose, forget it.
    void detached();

private:
    void placeOnAttachedObject();
    // Column of the handle's axis (0, 1, 2), -1 for the ball; false when `picked` is no part
    // of this frame.
    bool handleOf(PointSetObject* picked, int& column) const;

    AxisObject* arrows[3] = {nullptr, nullptr, nullptr};
    ICOSphere* ball = nullptr;
    double size = 100;
};
