#include "scene/loaders/ModelLoader.h"

#include "scene/ui/LastDirectory.h"

#include <QCoreApplication>
#include <QFileDialog>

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
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(modelFileFilter());
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(lastDirectory());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    rememberLastDirectory(dialog.directory().absolutePath());
    return dialog.selectedFiles();
}

ModelIOWorkerThread* createModelLoader(const QStringList& files)
{
    auto* thread = new ModelIOWorkerThread();
    thread->setFiles(files);
    return thread;
}
