/*
 * Builds the frame gizmo from three AxisObject arrows and an ICOSphere ball, all tied to the
 * frame's own transform, and keeps it placed on an attached point set. setAttachedObject refuses
 * loops, moves the poseChanged and destroyed connections, sets the object's frame pointer and
 * sizes the gizmo from the object's world bounds. placeOnAttachedObject recomputes the frame from
 * the model matrix and gravity centre after each pose change. The drags map a world vector,
 * through handleOf, to an axis column or the ball. They then either re-pose the restored object or
 * turn savedQo/savedPos into a target sent to a TargetPoseReceiver in the top object's model
 * frame.
 */
#include "scene/widgets/AxisFrameObject.h"

#include "log/Log.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisObject.h"
#include "scene/widgets/TargetPoseReceiver.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// NaN and infinities fail isfinite and zero or negatives fail s > 0, so setSize(0) is ignored.
bool usableSize(double s) { return std::isfinite(s) && s > 0; }

// The turn a drag of signed length s along unit axis a gives: 3.14 |s| / size radians about
// a for s > 0, about -a otherwise. 3.14 rather than pi is what users are used to.
Eigen::Quaterniond dragTurn(const Eigen::Vector3d& a, double s, double size)
{
    // phi is half the turn, since (cos phi, sin phi · axis) rotates by 2 phi; e.g. |s| = size
    // gives phi = 1.57 and a turn of 3.14 rad, and s = 0 gives the identity.
    const double phi = 0.5 * 3.14 * std::abs(s) / size;
    const Eigen::Vector3d axis = s > 0 ? a : Eigen::Vector3d(-a);
    const Eigen::Vector3d v = axis * std::sin(phi);
    return Eigen::Quaterniond(std::cos(phi), v.x(), v.y(), v.z());
}

Eigen::Quaterniond globalRotationOf(RigidTransformObject* node)
{
    const double* q = node->getGlobalQ();
    // Eigen takes w first while the node stores x, y, z, w; normalised because local quaternions
    // are stored as given.
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized();
}

Eigen::Vector3d globalPositionOf(RigidTransformObject* node)
{
    const double* t = node->getGlobalXYZ();
    return Eigen::Vector3d(t[0], t[1], t[2]);
}

} // namespace

AxisFrameObject::AxisFrameObject(double s, QObject* parent)
    : WidgetObject(parent)
{
    type = "Frame";
    size = usableSize(s) ? s : 100.0;

    static const char* const names[3] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
        arrows[i] = new AxisObject(i, size);
        arrows[i]->setName(names[i]);
    }
    ball = new ICOSphere;
    ball->setName("O");
    ball->setMaterialColor(1, 1, 1);
    // E.g. a shaft radius of 5 gives a ball of radius 7.5.
    ball->generateSphere(float(1.5 * arrows[0]->getRadius()), 4);

    for (AxisObject* arrow : arrows)
        addBody(arrow);
    addBody(ball);
    // The ball follows as a point set, the arrows as widgets, all through the same own transform.
    ball->setTransformObject(getOwnTransform());
    for (AxisObject* arrow : arrows)
        arrow->setAttachedTransform(getOwnTransform());
}

// Detaching disconnects the signals and clears the object's frame pointer, so the object never
// names a deleted frame.
AxisFrameObject::~AxisFrameObject() { setAttachedObject(nullptr); }

void AxisFrameObject::setSize(double s)
{
    if (!usableSize(s))
        return;
    size = s;
    for (AxisObject* arrow : arrows)
        arrow->setLength(size);
    // Regenerated because setLength may change the shaft radius the ball is sized from.
    ball->generateSphere(float(1.5 * arrows[0]->getRadius()), 4);
}

void AxisFrameObject::setAttachedObject(PointSetObject* object)
{
    if (object == attachedObject)
        return;
    if (object) {
        // Frames follow their objects' poses; a chain of frames that closes on itself would
        // place one another without end.
        bool loop = object->getTopObj() == this;
        std::set<const PointSetObject*> seen;
        // Follows the chain while it consists of frames; the set ends a circle of other frames
        // that excludes this one. E.g. with A following B and B following this frame, attaching to
        // A finds the loop at B.
        for (auto* f = qobject_cast<AxisFrameObject*>(object); f && !loop && seen.insert(f).second;) {
            PointSetObject* next = f->getAttachedObject();
            loop = next && next->getTopObj() == this;
            f = qobject_cast<AxisFrameObject*>(next);
        }
        if (loop) {
            LOG << QString("AxisFrameObject: %1 cannot follow %2, which follows it")
                       .arg(getName())
                       .arg(object->getName());
            return;
        }
    }

    if (attachedObject) {
        disconnect(attachedObject, nullptr, this, nullptr);
        // Cleared only while the old object still names this frame.
        if (attachedObject->getFrame() == this)
            attachedObject->setFrame(nullptr);
    }
    // placeOnAttachedObject below reads attachedObject, so the base call comes first.
    WidgetObject::setAttachedObject(object);
    if (!object) {
        clearFixedFrame();
        return;
    }
    placeOnAttachedObject();
    connect(object, &PointSetObject::poseChanged, this, &AxisFrameObject::attachedPoseChanged);
    connect(object, &QObject::destroyed, this, &AxisFrameObject::detached);
    object->setFrame(this);

    double b[6];
    if (object->getBoundsInWorld(b)) {
        // Half the largest world extent; e.g. bounds 0..200, 0..50, 0..10 give size 100, and a
        // flat or empty box keeps the old size.
        const double s = 0.5 * std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
        if (s > 0)
            setSize(s);
    }
}

void AxisFrameObject::placeOnAttachedObject()
{
    const Eigen::Matrix4d& m = attachedObject->getModelMatrix();
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).normalized();
    const Eigen::Vector3d t = m.topRightCorner<3, 1>();
    const Eigen::Vector3d g(attachedObject->getGravityCenter());
    // The gravity centre is in model coordinates, so it is rotated and shifted: with no rotation,
    // t = (10,0,0) and g = (1,2,3), the frame stands at (11,2,3).
    setFixedFrame(q, q * g + t);
}

void AxisFrameObject::attachedPoseChanged()
{
    if (attachedObject)
        placeOnAttachedObject();
}

void AxisFrameObject::detached()
{
    // The object is half destroyed: forget it without touching it.
    attachedObject = nullptr;
    clearFixedFrame();
}

bool AxisFrameObject::handleOf(PointSetObject* picked, int& column) const
{
    QObject* body = findBody(picked);
    if (!body)
        return false;
    // A body that is no arrow is the ball.
    column = -1;
    for (int i = 0; i < 3; ++i)
        if (body == arrows[i])
            column = i;
    return true;
}

void AxisFrameObject::dragTranslateObject(PointSetObject* picked, const double* d)
{
    int column = -1;
    if (!attachedObject || !d || !handleOf(picked, column))
        return;
    PointSetObject* object = attachedObject;
    // The drag is applied to the saved pose each time and is not added up across calls.
    object->restorePose();

    Eigen::Vector3d drag(d);
    if (RigidTransformObject* node = object->getTfObject())
        drag = globalRotationOf(node).conjugate() * drag;

    Eigen::Vector3d position = object->getPos();
    if (column >= 0) {
        const Eigen::Vector3d a = object->getqo().normalized().toRotationMatrix().col(column);
        // Moves by s along a; e.g. a = (1,0,0) and d = (3,4,0) move the object by (-3,0,0).
        position += -drag.dot(a) * a;
    } else {
        position -= drag;
    }
    object->setPos(position);
}

void AxisFrameObject::dragRotateObject(PointSetObject* picked, const double* d)
{
    int column = -1;
    if (!attachedObject || !d || !handleOf(picked, column))
        return;
    PointSetObject* object = attachedObject;
    // Restoring re-places this frame on the object, so getPos() below is the centre at the
    // saved pose.
    object->restorePose();

    Eigen::Vector3d drag(d);
    Eigen::Vector3d centre = getPos();
    if (RigidTransformObject* node = object->getTfObject()) {
        const Eigen::Quaterniond Q = globalRotationOf(node);
        drag = Q.conjugate() * drag;
        // Centre taken into the node's frame: subtract its world position, then undo its rotation.
        centre = Q.conjugate() * (centre - globalPositionOf(node));
    }

    const Eigen::Quaterniond orientation = object->getqo();
    const Eigen::Vector3d a = orientation.normalized().toRotationMatrix().col(column >= 0 ? column : 0);
    const Eigen::Quaterniond turn = dragTurn(a, -drag.dot(a), size);
    // Rotating the offset from the centre keeps the centre in place.
    const Eigen::Vector3d position = centre + turn * (object->getPos() - centre);
    object->setFixedFrame((turn * orientation).normalized(), position);
}

namespace {

// The saved frame pose moved into the receiver's model frame: inverse(model matrix) * T,
// with the rigid inverse.
void sendTarget(
    PointSetObject* top, TargetPoseReceiver* receiver, const Eigen::Quaterniond& q, const Eigen::Vector3d& p)
{
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = q.toRotationMatrix();
    T.block<3, 1>(0, 3) = p;
    const Eigen::Matrix4d& model = top->getModelMatrix();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d Rt = model.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = Rt;
    // Rigid inverse, R transposed and -R^T t; it is exact only while the block is a pure rotation.
    inverse.block<3, 1>(0, 3) = -Rt * model.block<3, 1>(0, 3);
    receiver->setTargetPose(inverse * T);
}

} // namespace

void AxisFrameObject::dragTranslateTarget(PointSetObject* picked, const double* d)
{
    int column = -1;
    if (!d || !handleOf(picked, column))
        return;
    PointSetObject* top = getTopObj();
    auto* receiver = dynamic_cast<TargetPoseReceiver*>(top);
    // A frame that is its own top object has no receiver to drive.
    if (!receiver || top == this)
        return;
    // Starts from the pose saved at the press each time, so drags do not add up.
    const Eigen::Quaterniond q = savedQo.normalized();
    const Eigen::Vector3d drag(d);
    Eigen::Vector3d p = savedPos;
    if (column >= 0) {
        const Eigen::Vector3d a = q.toRotationMatrix().col(column);
        p += -drag.dot(a) * a;
    } else {
        p -= drag;
    }
    sendTarget(top, receiver, q, p);
}

void AxisFrameObject::dragRotateTarget(PointSetObject* picked, const double* d)
{
    int column = -1;
    if (!d || !handleOf(picked, column))
        return;
    PointSetObject* top = getTopObj();
    auto* receiver = dynamic_cast<TargetPoseReceiver*>(top);
    if (!receiver || top == this)
        return;
    const Eigen::Quaterniond qs = savedQo.normalized();
    const Eigen::Vector3d drag(d);
    const Eigen::Vector3d a = qs.toRotationMatrix().col(column >= 0 ? column : 0);
    const Eigen::Quaterniond q = (dragTurn(a, -drag.dot(a), size) * qs).normalized();
    // Only the orientation turns; the position stays at the saved one.
    sendTarget(top, receiver, q, savedPos);
}
