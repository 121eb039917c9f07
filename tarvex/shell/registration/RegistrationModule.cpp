/*
 * A panel that lists scene objects in two combo boxes and rigidly registers the chosen moving
 * point set onto the chosen fixed one. Each item is keyed by the object's address. The constructor
 * fills both lists from the scene and connects the scene's add and delete signals to slots that go
 * through addItem and removeItem, which also hook each object's modified signal to objectModified
 * so renames follow. The Register button runs modelRegApply: it resolves both selections with
 * currentObject and gets T from registerPointSets, which wraps the ITK call. It then rewrites the
 * moving object's rotation and position so that its world pose becomes the fixed model matrix
 * times T.
 */
#include "RegistrationModule.h"

#include "ItkPointSetRegistration.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "shell/mainwindow/TarvexGUI.h"

#include <Eigen/Geometry>

#include <QComboBox>
#include <QFormLayout>
#include <QPushButton>

namespace {

// The object's own pose from its quaternion and position; normalizing first keeps the block a
// rotation even if the stored quaternion has drifted from unit length.
Eigen::Matrix4d ownPose(const PointSetObject* object)
{
    Eigen::Matrix4d P = Eigen::Matrix4d::Identity();
    P.topLeftCorner<3, 3>() = object->getqo().normalized().toRotationMatrix();
    P.topRightCorner<3, 1>() = object->getPos();
    return P;
}

} // namespace

RegistrationModule::RegistrationModule(QWidget* parent)
    : ModuleWidget(parent)
{
    moduleName = QStringLiteral("Registration");
    auto* layout = new QFormLayout(this);
    fixedBox = new QComboBox(this);
    fixedBox->setObjectName(QStringLiteral("comboBox_fixed"));
    movingBox = new QComboBox(this);
    movingBox->setObjectName(QStringLiteral("comboBox_moving"));
    registerButton = new QPushButton(QStringLiteral("Register"), this);
    registerButton->setObjectName(QStringLiteral("pushButton_register"));
    layout->addRow(QStringLiteral("Fixed:"), fixedBox);
    layout->addRow(QStringLiteral("Moving:"), movingBox);
    layout->addRow(registerButton);
    connect(registerButton, &QPushButton::clicked, this, &RegistrationModule::modelRegApply);

    // Without a scene both lists start empty and follow no scene events.
    if (scene) {
        for (PointSetObject* p : scene->getPolyDataCollection())
            addPolyDataObject(p);
        for (VolumeObject* v : scene->getVolumeCollection())
            addVolume(v);
        for (AnnotationObject* a : scene->getAnnotationCollection())
            addAnnotation(a);
        connect(scene, &Scene::addPolyDataEvent, this, &RegistrationModule::addPolyDataObject);
        connect(scene, &Scene::deletePolyDataEvent, this, &RegistrationModule::removePolyDataObject);
        connect(scene, &Scene::addVolumeEvent, this, &RegistrationModule::addVolume);
        connect(scene, &Scene::deleteVolumeEvent, this, &RegistrationModule::removeVolume);
        connect(scene, &Scene::addAnnotationEvent, this, &RegistrationModule::addAnnotation);
        connect(scene, &Scene::deleteAnnotationEvent, this, &RegistrationModule::removeAnnotation);
    }
}

RegistrationModule::~RegistrationModule() = default;

void RegistrationModule::addItem(SceneObject* obj)
{
    if (!obj)
        return;
    // The address is the key in both boxes; only fixedBox is searched because addItem and
    // removeItem always change both boxes together.
    const QVariant key = QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(obj)));
    // The initial fill and a later add event can report the same object; the second call adds
    // nothing.
    if (fixedBox->findData(key) >= 0)
        return;
    const QString name = tarvex::log::plainLine(QString::fromUtf8(obj->getName()));
    fixedBox->addItem(name, key);
    movingBox->addItem(name, key);
    // UniqueConnection keeps a repeated add from connecting the rename slot twice.
    connect(obj, &SceneObject::modified, this, &RegistrationModule::objectModified, Qt::UniqueConnection);
}

void RegistrationModule::removeItem(SceneObject* obj)
{
    if (!obj)
        return;
    // Disconnecting first means a later rename of a removed object no longer reaches
    // objectModified.
    disconnect(obj, &SceneObject::modified, this, &RegistrationModule::objectModified);
    const QVariant key = QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(obj)));
    for (QComboBox* box : {fixedBox, movingBox}) {
        const int i = box->findData(key);
        if (i >= 0)
            box->removeItem(i);
    }
}

void RegistrationModule::addPolyDataObject(PointSetObject* obj) { addItem(obj); }
void RegistrationModule::removePolyDataObject(PointSetObject* obj) { removeItem(obj); }
void RegistrationModule::addVolume(VolumeObject* obj) { addItem(obj); }
void RegistrationModule::removeVolume(VolumeObject* obj) { removeItem(obj); }

void RegistrationModule::addAnnotation(AnnotationObject* obj)
{
    // The 3-D cursor is an annotation but is never offered for registration; removal applies the
    // same filter, so add and remove stay symmetric.
    if (!qobject_cast<Cursor3D*>(obj))
        addItem(obj);
}

void RegistrationModule::removeAnnotation(AnnotationObject* obj)
{
    if (!qobject_cast<Cursor3D*>(obj))
        removeItem(obj);
}

void RegistrationModule::objectModified()
{
    // sender() is the object whose modified signal fired; a direct call has no sender and changes
    // nothing.
    auto* obj = qobject_cast<SceneObject*>(sender());
    if (!obj)
        return;
    const QVariant key = QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(obj)));
    const QString name = tarvex::log::plainLine(QString::fromUtf8(obj->getName()));
    for (QComboBox* box : {fixedBox, movingBox}) {
        const int i = box->findData(key);
        if (i >= 0)
            box->setItemText(i, name);
    }
}

SceneObject* RegistrationModule::currentObject(QComboBox* box) const
{
    const QVariant data = box->currentData();
    // An empty box has no current item, so its data is invalid and no object is returned.
    if (!data.isValid())
        return nullptr;
    // Only addresses of objects still listed are in the data, so the cast is safe.
    return reinterpret_cast<SceneObject*>(quintptr(data.toULongLong()));
}

bool RegistrationModule::registerPointSets(
    PointSetObject* fixed, PointSetObject* moving, Eigen::Matrix4d& T, QString& why)
{
    // Both refusals happen before ITK is called, so T is left untouched.
    if (!fixed->getData() || fixed->getNumOfPoints() == 0) {
        why = QStringLiteral("registration refused: the fixed point set is empty");
        return false;
    }
    // Euler3D has six parameters, and the metric gives one residual per moving point, so at least
    // six points are needed.
    if (!moving->getData() || moving->getNumOfPoints() < 6) {
        why = QStringLiteral("registration refused: the moving point set has fewer than 6 points");
        return false;
    }
    const ItkVertices fixedVertices {fixed->getData(), fixed->getNumOfPoints(), fixed->getStride()};
    const ItkVertices movingVertices {moving->getData(), moving->getNumOfPoints(), moving->getStride()};
    double rowMajor[16];
    std::string error;
    if (!itkRigidPointSetRegistration(fixedVertices, movingVertices, rowMajor, error)) {
        why = QStringLiteral("registration failed: %1").arg(QString::fromStdString(error));
        return false;
    }
    // Row-major copy: index 4·r+c goes to T(r, c), e.g. index 7 is T(1, 3), the y translation.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            T(r, c) = rowMajor[4 * r + c];
    return true;
}

void RegistrationModule::modelRegApply()
{
    SceneObject* fixedObject = currentObject(fixedBox);
    SceneObject* movingObject = currentObject(movingBox);
    if (!fixedObject || !movingObject)
        return;
    auto* fixed = qobject_cast<PointSetObject*>(fixedObject);
    auto* moving = qobject_cast<PointSetObject*>(movingObject);
    // Volumes and annotations can be selected, but only point sets are registered; any other
    // choice does nothing.
    if (!fixed || !moving)
        return;
    Eigen::Matrix4d T;
    QString why;
    if (!registerPointSets(fixed, moving, T, why)) {
        LOG << why;
        return;
    }
    // World pose M_fixed·T; a transform node G under the moving object leaves G⁻¹·M_fixed·T
    // as its own pose.
    const Eigen::Matrix4d world = fixed->getModelMatrix() * T;
    // Taking the own pose out of the model matrix leaves whatever sits above it; with no transform
    // node the model matrix equals ownPose, node is the identity, and own equals world.
    const Eigen::Matrix4d node = moving->getModelMatrix() * ownPose(moving).inverse();
    const Eigen::Matrix4d own = node.inverse() * world;
    // The rotation block goes back into a quaternion, normalized again, and the translation column
    // into the position.
    moving->setqo(Eigen::Quaterniond(Eigen::Matrix3d(own.topLeftCorner<3, 3>())).normalized());
    moving->setPos(Eigen::Vector3d(own.topRightCorner<3, 1>()));
    // Without a gui the pose still changes, but no view is redrawn here.
    if (gui)
        gui->updateAllViews();
}
