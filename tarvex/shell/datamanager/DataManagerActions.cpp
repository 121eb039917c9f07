/*
 * Carries out the Data Manager's menu entries once their answers are known. Each function checks
 * its inputs, calls into the scene object and reports the outcome by its return value, often with
 * one log line. The functions that make objects (mirror, extract points) hand them to the scene
 * through addPolyData. The two mask functions add masks to and remove them from a VolumeObject,
 * and splitMask takes its own additions back out when a step throws. setMeshRepresentation and
 * meshRepresentationIndex share one index order: 0 points, 1 wireframe, 2 surface.
 */
#include "shell/datamanager/DataManagerActions.h"

#include "log/Log.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/FileReplacement.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "shell/datamanager/MatrixFile.h"
#include "tools/processing/MirrorReflection.h"
#include "views/GLContextWnd.h"

#include <QFile>
#include <QPointer>

#include <itkImage.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

bool renameObject(SceneObject* object, const QString& name)
{
    if (!object || name.isEmpty())
        return false;
    // A body's name is its key in its owner's body table; renaming it would break lookups.
    if (auto* points = qobject_cast<PointSetObject*>(object); points && points->getRefObj())
        return false;
    // Stored as UTF-8 bytes, the encoding that the menus read back with fromUtf8.
    object->setName(name.toUtf8().constData());
    return true;
}

bool saveObjectMatrix(PointSetObject* object, const QString& path)
{
    if (!object)
        return false;
    return writeMatrixFile(path, object->getModelMatrix());
}

bool loadObjectMatrix(PointSetObject* object, const QString& path)
{
    if (!object)
        return false;
    // readMatrixFile sorts the file into one of three kinds. Only Refused carries a reason, and
    // that reason is logged below.
    const MatrixFileContent content = readMatrixFile(path);
    switch (content.kind) {
    case MatrixFileContent::Kind::Matrix: {
        // The copy into row-major storage makes the pointer given to setMatrix walk the 16 entries
        // row by row.
        const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> rowMajor = content.matrix;
        object->setMatrix(rowMajor.data());
        return true;
    }
    case MatrixFileContent::Kind::Pose:
        // A pose sets the rotation and the position directly, without building a matrix.
        object->setFixedFrame(content.rotation, content.position);
        return true;
    case MatrixFileContent::Kind::Refused:
        // Leaves the switch for the log line below; a kind outside the three takes the same path.
        break;
    }
    LOG << QStringLiteral("Load Matrix: \"%1\" not used (%2); the pose of %3 is unchanged")
               .arg(path, content.refusal, QString::fromUtf8(object->getName()));
    return false;
}

PointSetObject* mirrorAcrossCursorPlane(Scene& scene, PointSetObject* object, int plane)
{
    Cursor3D* cursor = scene.getCurosr3D();
    // The ternary keeps getPlane from being called on a null cursor. A null cursor, plane or
    // object stops here before anything is made.
    Plane* mirror = cursor ? cursor->getPlane(plane) : nullptr;
    if (!object || !mirror)
        return nullptr;
    // The mirror plane passes through the cursor's position with the chosen plane's normal. A null
    // copy is returned as it is and nothing is added to the scene.
    PointSetObject* copy = mirrorReflection(object, cursor->getPosition(), mirror->getNormal());
    if (copy)
        scene.addPolyData(copy, true);
    return copy;
}

bool setPointRadius(PointCloudObject* cloud, double radius)
{
    // !(radius > 0) turns away zero, negative values and NaN in one test, because NaN compares
    // false; isfinite turns away infinity. For example, 0.5 passes, while 0 or -1 return false.
    if (!cloud || !(radius > 0) || !std::isfinite(radius))
        return false;
    cloud->setRadius(float(radius));
    return true;
}

bool scaleAxisFrame(AxisFrameObject* frame, double factor)
{
    if (!frame || !(factor > 0) || !std::isfinite(factor))
        return false;
    // Multiplies the current size, so repeated scaling compounds: size 10 scaled by 2 and then by
    // 0.5 is back to 10.
    frame->setSize(frame->getSize() * factor);
    return true;
}

PointCloudObject* extractPoints(Scene& scene, MeshObject* mesh)
{
    if (!mesh)
        return nullptr;
    // The new cloud is filled from the mesh's points and handed to the scene, which also resets
    // the camera.
    auto* cloud = new PointCloudObject();
    cloud->setPointCloud(mesh);
    scene.addPolyData(cloud, true);
    return cloud;
}

void setMeshRepresentation(MeshObject* mesh, int index)
{
    if (!mesh)
        return;
    // These indices match meshRepresentationIndex. Any other value, -1 included, leaves the mesh
    // as it is.
    switch (index) {
    case 0:
        mesh->setRepToPoints();
        break;
    case 1:
        mesh->setRepToWireFrame();
        break;
    case 2:
        mesh->setRepToSurface();
        break;
    default:
        break;
    }
}

int meshRepresentationIndex(const MeshObject* mesh)
{
    if (!mesh)
        return -1;
    switch (mesh->getRep()) {
    case MeshObject::RepPoints:
        return 0;
    case MeshObject::RepWireFrame:
        return 1;
    case MeshObject::RepSurface:
        return 2;
    default:
        return -1;
    }
}

bool loadRobotModel(MultiBodyObject* robot, const QString& path)
{
    if (!robot)
        return false;
    try {
        // A false return from the reader is passed up without a log line; only exceptions are
        // logged.
        return robot->loadRobotJsonFile(path.toLocal8Bit().constData());
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Load Robot: \"%1\" not read (%2); the robot keeps its model")
                   .arg(path, QString::fromLocal8Bit(e.what()));
    }
    return false;
}

VolumeMask* combineVolumeMasks(VolumeObject* volume)
{
    if (!volume)
        return nullptr;
    // Until the volume holds it, the unique_ptr deletes the combined mask on every early return
    // below.
    std::unique_ptr<VolumeMask> combined;
    try {
        // A null result from combineMasks returns at the next check and leaves the volume's masks
        // untouched.
        combined.reset(volume->combineMasks());
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Combine Masks: the masks of %1 could not be combined (%2); they are kept")
                   .arg(QString::fromUtf8(volume->getName()), libraryMessage(e));
        return nullptr;
    }
    if (!combined)
        return nullptr;
    // The name comes from the volume: a volume named "head" gives "head-mask".
    combined->setName((std::string(volume->getName()) + "-mask").c_str());
    // The old masks go before the new one is added, so the combined mask becomes the volume's only
    // mask.
    volume->removeAllMasks();
    VolumeMask* mask = combined.get();
    try {
        volume->addMask(mask);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Combine Masks: the combined mask could not be added to %1 (%2)")
                   .arg(QString::fromUtf8(volume->getName()), libraryMessage(e));
        return nullptr;
    }
    if (mask->getRefVolume() != volume)
        return nullptr; // refused by addMask, which logged why
    combined.release(); // the volume owns it now
    return mask;
}

bool splitMask(VolumeMask* mask, const LabelImageSource& labelImage)
{
    if (!mask)
        return false;
    VolumeObject* volume = mask->getRefVolume();
    if (!volume) {
        LOG << QStringLiteral("Split Mask: %1 belongs to no volume").arg(QString::fromUtf8(mask->getName()));
        return false;
    }
    std::map<short, unsigned int> labels;
    // std::map keeps its keys in ascending order, and that order is the order in which the label
    // masks are added.
    mask->getLabels(labels);
    if (labels.empty())
        return false;

    const std::string sourceName = mask->getName();
    // An empty std::function means no source was given. In that case each label image comes from
    // the mask's own getLabelImage.
    const LabelImageSource imageOf =
        labelImage ? labelImage : [mask](short label) { return mask->getLabelImage(label); };
    // Entries become null if a mask is deleted elsewhere, so the undo below skips them.
    std::vector<QPointer<VolumeMask>> added;
    VolumeMask* inFlight = nullptr; // made, not yet known to be held by the volume
    // Holds the label being worked on, so the log line names where the split stopped.
    short failedLabel = 0;
    try {
        for (const auto& entry : labels) {
            failedLabel = entry.first;
            // Each image is made only when its label comes up, so at most one image beyond those
            // already in masks is alive.
            VolumeImagePointer image = imageOf(entry.first);
            if (!image)
                throw std::runtime_error("no label image");
            inFlight = new VolumeMask();
            inFlight->setMaskImage(image);
            inFlight->setLabel(entry.first);
            // A mask "m" with labels 1 and 3 gives "m-Label-1" and then "m-Label-3".
            inFlight->setName((sourceName + "-Label-" + std::to_string(entry.first)).c_str());
            volume->addMask(inFlight);
            if (inFlight->getRefVolume() != volume)
                throw std::runtime_error("the volume refused the label mask");
            added.push_back(inFlight);
            // Cleared once the volume holds the mask, so the catch neither frees nor removes it.
            inFlight = nullptr;
        }
    } catch (const std::exception& e) {
        // A mask the volume lists goes through removeMask, so that its observers hear of it.
        const auto& held = volume->getMasks();
        // A mask that was added but not yet confirmed may already be in the volume's list. If it
        // is found there it is removed; otherwise it is deleted here.
        if (inFlight && std::find(held.begin(), held.end(), inFlight) != held.end())
            volume->removeMask(inFlight);
        else
            delete inFlight;
        // Undo the label masks already added, newest first, so the volume is as it was.
        for (auto it = added.rbegin(); it != added.rend(); ++it)
            if (*it)
                volume->removeMask(it->data());
        LOG << QStringLiteral("Split Mask: label %1 of %2 failed (%3); the mask is kept and no label mask was added")
                   .arg(failedLabel)
                   .arg(QString::fromStdString(sourceName), libraryMessage(e));
        return false;
    }
    // The source mask goes only after every label mask is in.
    volume->removeMask(mask);
    return true;
}

QString fiducialFileName() { return QStringLiteral("fiducials.txt"); }

bool appendFiducial(Point3D* point, const QString& path)
{
    if (!point)
        return false;
    // The list is copied with the new point into a file beside it that replaces it when whole:
    // an append cut short by a full disk would leave a broken last line.
    QByteArray text;
    // A missing file is not an error: text stays empty, and the new file holds only this point.
    QFile old(path);
    if (old.exists()) {
        if (!old.open(QIODevice::ReadOnly)) {
            LOG << QStringLiteral("save: cannot append the point to \"%1\": %2").arg(path, old.errorString());
            return false;
        }
        text = old.readAll();
        // readAll can stop short. Checking error() keeps a partial read from being written back as
        // the whole list.
        if (old.error() != QFileDevice::NoError) {
            LOG << QStringLiteral("save: cannot append the point to \"%1\": %2").arg(path, old.errorString());
            return false;
        }
    }
    std::ostringstream out;
    // The classic locale keeps '.' as the decimal point whatever the user's locale is.
    out.imbue(std::locale::classic());
    point->serialize(out);
    text += QByteArray::fromStdString(out.str());
    QString error;
    if (!replaceFileContents(path, text, &error)) {
        LOG << QStringLiteral("save: cannot append the point to \"%1\": %2; the file is unchanged").arg(path, error);
        return false;
    }
    return true;
}

void bindRegionOfInterest(VolumeObject* volume, BBX* box)
{
    // A null box here does not clear the region; the menu's Remove ROI does that with
    // setBBXObj(nullptr).
    if (volume && box)
        volume->setBBXObj(box);
}

void viewPlane(GLContextWnd* view, Plane* plane)
{
    if (!view || !plane)
        return;
    view->setCameraToViewPlane(plane, true);
    view->update();
}

void resetCursor(Cursor3D* cursor, VolumeObject* volume)
{
    if (cursor)
        cursor->resetOrientation(volume);
}
