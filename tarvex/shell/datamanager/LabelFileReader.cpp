/*
 * Thin forwarder to readLabelVolumeFile, so that only this unit includes ITK.
 */
#include "shell/datamanager/LabelFileReader.h"

#include "scene/io/volume/LabelVolumeFile.h"

#include <itkImage.h>

VolumeImagePointer readLabelImageFile(const QString& path) { return readLabelVolumeFile(path); }
