#include "scene/loaders/ModelLoader.h"

#include <QCoreApplication>

QString modelFileFilter()
{
    // Exactly the endings readModelFile reads (the dialog matches them in any letter case).
    return QCoreApplication::translate("Scene",
        "Data Files (*.vtk *.stl *.tm *.urdf *.txt *.rgb *.path *.nii *.mhd *.nii.gz *.hdr *.png *.jpg *.tif)");
}

QString modelLoadLabel() { return QStringLiteral("Reading Model Data..."); }

ModelIOWorkerThread* createModelLoader(const QStringList& files)
{
    auto* thread = new ModelIOWorkerThread();
    thread->setFiles(files);
    return thread;
}
