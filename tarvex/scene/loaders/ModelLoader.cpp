#include "scene/loaders/ModelLoader.h"

#include <QCoreApplication>

QString modelFileFilter()
{
    return QCoreApplication::translate("Scene", "Data Files (*.vtk *.stl *.tm *.urdf *.volume *.txt *.rgb *.path *.nii "
                                                "*.mhd *.nii.gz *.hdr *.png *.jpg *.tif)");
}

QString modelLoadLabel() { return QStringLiteral("Reading Model Data..."); }

ModelIOWorkerThread* createModelLoader(const QStringList& files)
{
    auto* thread = new ModelIOWorkerThread();
    thread->setFiles(files);
    return thread;
}
