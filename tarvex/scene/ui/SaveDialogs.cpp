/*
 * Asks for save paths of point sets, meshes and masks and passes them to the writers. Each dialog
 * proposes a path from lastDirectory() and the item's name. A QPointer to the item is kept across
 * the blocking dialog, and the writer runs only when the path is non-empty and the item still
 * exists. Mesh and mask saves can move the start folder; the point-set save never does.
 */
#include "scene/ui/SaveDialogs.h"

#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "scene/io/volume/MaskIO.h"
#include "scene/io/mesh/MeshExport.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/ui/VolumeExport.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

namespace {

// A save dialog runs a nested event loop in which a loader or plug-in may delete the item.
bool stillThere(const QPointer<QObject>& item)
{
    // A QPointer turns null once its object is deleted.
    if (item)
        return true;
    LOG << "Save: the object was removed meanwhile; nothing was written";
    return false;
}

} // namespace

void savePointSetWithDialog(PointSetObject& points)
{
    // E.g. last folder /data and name "probe" propose /data/probe.
    const QString proposed = lastDirectory() + QLatin1Char('/') + QString::fromUtf8(points.getName());
    // The guard is taken before the dialog opens, because its nested event loop may delete the
    // item.
    QPointer<QObject> guard(&points);
    const QString path = QFileDialog::getSaveFileName(
        nullptr, PointSetObject::tr("Save Model"), proposed, PointSetObject::tr("Model Files (*.txt)"));
    // The empty check comes first, so a cancel logs nothing; stillThere logs only when an accepted
    // path meets a deleted item.
    if (path.isEmpty() || !stillThere(guard))
        return;
    points.exportWorldPoints(path);
}

bool saveMeshAs(MeshObject& mesh, const QString& path)
{
    // The file is written first; the folder below is stored whatever ok says.
    const bool ok = exportMesh(mesh, path);
    // meshExportFormat judges the path's name; the point-text format leaves the start folder
    // unchanged.
    if (meshExportFormat(path) != MeshExportFormat::PointText)
        rememberLastDirectory(QFileInfo(path).absolutePath());
    return ok;
}

void saveMeshWithDialog(MeshObject& mesh)
{
    // With its format's extension, so that the file the proposal gives opens again.
    const QString proposed =
        lastDirectory() + QLatin1Char('/') + QString::fromUtf8(mesh.getName()) + QStringLiteral(".stl");
    QPointer<QObject> guard(&mesh);
    // The name the user gives decides the format in saveMeshAs.
    const QString path = QFileDialog::getSaveFileName(nullptr, QCoreApplication::translate("MeshObject", "Save Model"),
        proposed, QStringLiteral("Model Files (*.stl *.vtk *.txt)"));
    if (path.isEmpty() || !stillThere(guard))
        return;
    // The success flag is dropped; the writers log the outcome.
    saveMeshAs(mesh, path);
}

void saveMaskWithDialog(VolumeMask& mask)
{
    // An unbound mask returns before any dialog is shown.
    if (!mask.getRefVolume())
        return;
    // E.g. /data and "liver" give /data/liver.nii.gz.
    const QString proposal = proposedNiftiPath(lastDirectory(), QString::fromUtf8(mask.getName()));
    QPointer<QObject> guard(&mask);
    const QString file = QFileDialog::getSaveFileName(
        nullptr, QStringLiteral("Save Mask"), proposal, QStringLiteral("Mask Files (*.*)"));
    if (file.isEmpty())
        return;
    // Stored before the existence check, so a mask deleted during the dialog still moves the start
    // folder.
    rememberLastDirectory(QFileInfo(file).absolutePath());
    if (!stillThere(guard))
        return;
    writeMaskFile(mask, file);
}
