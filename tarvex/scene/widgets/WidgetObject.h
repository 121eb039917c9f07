#pragma once

#include "scene/pointsets/PointSetObject.h"

class RigidTransformObject;

// Base of the scene's interactive gizmos (arrows, axis frames, the plane widget), type
// "Widget". A widget has no geometry of its own: it is the sum of its bodies (the
// render-bodies flag is on), and its world bounds are the union of theirs.
//
// Own transform node: a RigidTransformObject created with the widget as Qt parent (deleted
// with it, never added to the Scene) that mirrors the widget's model matrix. The mirror is a
// direct connection to poseChanged, so when a pose setter returns the node already holds
// the new pose and has emitted modified; bodies (and anything else) that follow the node
// have moved with the widget.
//
// Two independent links, neither owned:
//  - the attached object, what dragging the widget drives (the subclasses give it meaning);
//  - the attached transform, a node the widget follows: its pose (world frame) is set to
//    the node's global pose whenever the node emits modified; when the node is destroyed the
//    widget returns to the identity pose.
//
// clone() returns null: widgets are not copied. Callers of PointSetObject::clone() must
// expect null.
class TARVEX_EXPORT WidgetObject : public PointSetObject
{
    Q_OBJECT
public:
    explicit WidgetObject(QObject* parent = nullptr);
    // Forgets the attached object; stops following the attached transform (identity pose).
    ~WidgetObject() override;

    // Always null: widgets are not cloned.
    PointSetObject* clone() override;
    // The union of the bodies' world bounds; false (bounds untouched) when no body has one.
    bool getBoundsInWorld(double* bounds) override;
    // Renders every body (in body-name order) with the same view and pass; nothing in a
    // slice view or while hidden. Drawn through the drawing table (scene/model/ItemDrawing.h).
    void render(GLContextWnd* view, int pass) override;

    // Stores the object to drive (null: none). The subclasses add placement and following.
    virtual void setAttachedObject(PointSetObject* object);
    PointSetObject* getAttachedObject() const { return attachedObject; }

    // Follows `node` (null: stop following, back to the identity pose). Following the node
    // already followed does nothing (nothing is connected twice).
    void setAttachedTransform(RigidTransformObject* node);
    RigidTransformObject* getAttachedTransform() const { return attachedTransform; }

    // The node that mirrors this widget's pose.
    RigidTransformObject* getOwnTransform() const { return ownTransform; }

    // The body of this widget that is `object` or contains it: walks from `object` up its
    // chain of reference objects and returns the first that is one of this widget's direct
    // bodies; null when the chain never meets one (or `object` is null or no point set).
    QObject* findBody(const QObject* object) const;

    // Saved pose (what restorePose brings back) := the followed node's current global pose,
    // without moving the widget and without a signal. Does nothing when no node is followed.
    void capturePose();

public slots:
    // The followed node moved: take its global pose.
    void attachedTransformChanged();
    // The followed node is being destroyed: identity pose, forget it. (Hides the point set's
    // slot of the same name, which serves the node of setTransformObject; connections name
    // each by its class.)
    void transformDetached();

protected:
    PointSetObject* attachedObject = nullptr;

private:
    void followAttachedTransform();

    RigidTransformObject* attachedTransform = nullptr;
    RigidTransformObject* ownTransform = nullptr;
};
