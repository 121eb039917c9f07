#pragma once

#include "TarvexExport.h"

#include <QString>

#include <memory>

class Image2DObject;
class LoadMonitor;

// Reading 2-D pictures (TIFF, PNG, JPEG) for the model loader: PNG and JPEG with the image
// library's readers after a full check decode, TIFF with libtiff alone (TiffPicture.h). A plain
// function of a path, callable from any thread.

enum class Image2DFormat
{
    TIFF,
    PNG,
    JPEG
};

// Reads a 2-D picture as 8-bit RGB (grey pictures are expanded, an alpha channel dropped)
// into a new Image2DObject without parent and without name; the caller owns it; origin 0,
// spacing 1 (TIFF: from its resolution tags, in mm). A picture whose components are not 8-bit
// is converted (integers keep their low 8 bits) and logged once as a warning. A file that is
// refused gives null after the line "ExceptionObject caught !" followed directly by what is
// wrong with it. With a monitor: 0 at the start, 100 at the end; null without a line when it
// asks to stop.
TARVEX_EXPORT std::unique_ptr<Image2DObject> readImage2D(
    const QString& path, Image2DFormat format, LoadMonitor* monitor = nullptr);
