/*
 * Base behaviour of the scene widgets. Each widget owns a RigidTransformObject that poseChanged
 * keeps equal to its model matrix. It can follow another transform node by copying that node's
 * global pose into its fixed frame on every modified signal, and it drops the link when the node
 * is destroyed. The widget can also map a picked object to one of its bodies and draws through the
 * widget entry of itemDrawing.
 */
#include "scene/widgets/WidgetObject.h"

#include "scene/model/ItemDrawing.h"
#include "scene/transforms/RigidTransformObject.h"

WidgetObject::WidgetObject(QObject* parent)
    : PointSetObject(parent)
    , ownTransform(new RigidTransformObject(this))
{
    type = "Widget";
    renderBodies = true;
    // A direct connection updates the node within the same call that changed the pose.
    connect(
        this, &PointSetObject::poseChanged, this, [this] { ownTransform->setMatrix(getModelMatrix()); },
        Qt::DirectConnection);
}

WidgetObject::~WidgetObject()
{
    attachedObject = nullptr;
    if (attachedTransform) {
        // This removes every connection from the node to this widget: both modified and destroyed.
        disconnect(attachedTransform, nullptr, this, nullptr);
        attachedTransform = nullptr;
        clearFixedFrame();
    }
}

PointSetObject* WidgetObject::clone() { return nullptr; }

bool WidgetObject::getBoundsInWorld(double* bounds) { return getBodyBoundsInWorld(bounds); }

void WidgetObject::setAttachedObject(PointSetObject* object) { attachedObject = object; }

void WidgetObject::setAttachedTransform(RigidTransformObject* node)
{
    if (node == attachedTransform)
        return;
    if (attachedTransform)
        disconnect(attachedTransform, nullptr, this, nullptr);
    attachedTransform = node;
    if (!node) {
        clearFixedFrame();
        return;
    }
    followAttachedTransform();
    connect(node, &SceneObject::modified, this, &WidgetObject::attachedTransformChanged);
    connect(node, &QObject::destroyed, this, &WidgetObject::transformDetached);
}

void WidgetObject::followAttachedTransform()
{
    // Eigen's constructor takes w first, so the global quaternion is stored as x, y, z, w.
    const double* q = attachedTransform->getGlobalQ();
    const double* t = attachedTransform->getGlobalXYZ();
    setFixedFrame(Eigen::Quaterniond(q[3], q[0], q[1], q[2]), Eigen::Vector3d(t[0], t[1], t[2]));
}

void WidgetObject::attachedTransformChanged()
{
    if (attachedTransform)
        followAttachedTransform();
}

void WidgetObject::transformDetached()
{
    // The node is half destroyed: only forget it, nothing to disconnect.
    attachedTransform = nullptr;
    clearFixedFrame();
}

QObject* WidgetObject::findBody(const QObject* object) const
{
    // The walk climbs the getRefObj chain, so a picked object that refers to a body still maps to
    // that body. The nearest match wins.
    for (auto* p = qobject_cast<const PointSetObject*>(object); p; p = p->getRefObj()) {
        for (const auto& entry : getBodies())
            if (entry.second == p)
                return entry.second;
    }
    return nullptr;
}

void WidgetObject::capturePose()
{
    // Without a followed node there is nothing to save, and savedQo and savedPos keep their old
    // values.
    if (!attachedTransform)
        return;
    const double* q = attachedTransform->getGlobalQ();
    const double* t = attachedTransform->getGlobalXYZ();
    savedQo = Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    savedPos = Eigen::Vector3d(t[0], t[1], t[2]);
}

void WidgetObject::render(GLContextWnd* view, int pass) { drawItem(itemDrawing().widget, *this, view, pass); }
