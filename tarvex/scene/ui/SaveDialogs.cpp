#include "scene/ui/SaveDialogs.h"

#include "scene/images/VolumeMask.h"
#include "scene/io/MaskIO.h"
#include "scene/io/MeshExport.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/ui/VolumeExport.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>

void savePointSetWithDialog(PointSetObject& points)
{
    const QString proposed = lastDirectory() + QLatin1Char('/') + QString::fromUtf8(points.getName());
    const QString path = QFileDialog::getSaveFileName(nullptr, PointSetObject::tr("Save Model"), proposed,
                                                      PointSetObject::tr("Model Files (*.txt)"));
    if (path.isEmpty())
        return;
    points.exportWorldPoints(path);
}

bool saveMeshAs(MeshObject& mesh, const QString& path)
{
    const bool ok = exportMesh(mesh, path);
    if (meshExportFormat(path) != MeshExportFormat::PointText)
        rememberLastDirectory(QFileInfo(path).absolutePath());
    return ok;
}

void saveMeshWithDialog(MeshObject& mesh)
{
    const QString proposed = lastDirectory() + QLatin1Char('/')
        + QString::fromUtf8(mesh.getName());
    const QString path = QFileDialog::getSaveFileName(nullptr, QCoreApplication::translate("MeshObject", "Save Model"),
                                                      proposed, QStringLiteral("Model Files (*.stl *.vtk *.txt)"));
    if (path.isEmpty())
        return;
    saveMeshAs(mesh, path);
}

void saveMaskNiftiWithDialog(VolumeMask& mask)
{
    if (!mask.getRefVolume())
        return;
    const QString proposal = proposedNiftiPath(lastDirectory(),
                                               QString::fromUtf8(mask.getName()));
    const QString file = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Mask"), proposal,
                                                      QStringLiteral("Mask Files (*.*)"));
    if (file.isEmpty())
        return;
    rememberLastDirectory(QFileInfo(file).absolutePath());
    writeMaskNifti(mask, file);
}
