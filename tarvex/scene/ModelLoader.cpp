/*
 * Supplies the parts of the model-loading action: the translated file filter, the progress label,
 * a multi-file dialog that starts in and updates last_directory, and a loader thread that is given
 * the chosen files but is not started.
 */
#include "scene/ModelLoader.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QSettings>

QString modelFileFilter()
{
    return QCoreApplication::translate("Scene", "Data Files (*.vtk *.stl *.tm *.urdf *.volume *.txt *.rgb *.path *.nii "
                                                "*.mhd *.nii.gz *.hdr *.png *.jpg *.tif)");
}

QString modelLoadLabel()
{
    return QStringLiteral("Reading Model Data...");
}

QStringList chooseModelFiles()
{
    QSettings settings;
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(modelFileFilter());
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(settings.value("last_directory").toString());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // Written only after acceptance, so a cancelled dialog leaves the remembered folder unchanged.
    settings.setValue("last_directory", dialog.directory().absolutePath());
    return dialog.selectedFiles();
}

ModelIOWorkerThread* createModelLoader(const QStringList& files)
{
    auto* thread = new ModelIOWorkerThread();
    thread->setFiles(files);
    return thread;
}
