#pragma once

#include "TarvexExport.h"

#include <QString>

#include <memory>

class Image2DObject;
class LoadMonitor;

// Reading 2-D pictures (TIFF, PNG, JPEG) for the model loader with the image library's
// readers. A plain function of a path, callable from any thread.

enum class Image2DFormat { TIFF, PNG, JPEG };

// Reads a 2-D picture as 8-bit RGB (grey pictures are expanded, an alpha channel dropped)
// into a new Image2DObject without parent and without name; the caller owns it. A picture
// whose components are not 8-bit is converted by the image library and logged once as a
// warning. A file the library rejects gives null after the line "ExceptionObject caught !"
// followed directly by the library's description. With a monitor: 0 at the start, 100 at
// the end; null without a line when it asks to stop.
TARVEX_EXPORT std::unique_ptr<Image2DObject> readImage2D(const QString& path, Image2DFormat format,
                                                         LoadMonitor* monitor = nullptr);
