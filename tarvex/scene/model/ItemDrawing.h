#pragma once

#include "TarvexExport.h"

class BBX;
class Contour;
class Cursor3D;
class GLContextWnd;
class Line3D;
class MeshObject;
class Plane;
class Point3D;
class PointCloudObject;
class PolylineObject;
class WidgetObject;

// How each kind of item is drawn into a GL view. The items' render() and drawSelf() keep
// their place in the item classes, but drawing is GL code and lives with the views, above the
// scene; so the items reach it through this table, which the views fill when the library is
// loaded. An empty entry (a program without the views, such as a reader or a fuzzing
// harness) draws nothing. The base kinds (PointSetObject, AnnotationObject) draw nothing
// themselves and have no entry.
struct ItemDrawing
{
    // `pass`: 0 opaque, 1 translucent, 2 and above the view's extra passes (see render()).
    void (*mesh)(MeshObject&, GLContextWnd* view, int pass) = nullptr;
    void (*pointCloud)(PointCloudObject&, GLContextWnd* view, int pass) = nullptr;
    void (*polyline)(PolylineObject&, GLContextWnd* view, int pass) = nullptr;
    void (*widget)(WidgetObject&, GLContextWnd* view, int pass) = nullptr;
    void (*point)(Point3D&, GLContextWnd* view) = nullptr;
    void (*line)(Line3D&, GLContextWnd* view) = nullptr;
    void (*box)(BBX&, GLContextWnd* view) = nullptr;
    void (*contour)(Contour&, GLContextWnd* view) = nullptr;
    void (*plane)(Plane&, GLContextWnd* view) = nullptr;
    void (*cursor)(Cursor3D&, GLContextWnd* view) = nullptr;
};

// The process-wide table; GUI thread.
TARVEX_EXPORT ItemDrawing& itemDrawing();

// Calls the entry when it is set; nothing otherwise.
template <typename Item, typename... Args>
void drawItem(void (*draw)(Item&, GLContextWnd*, Args...), Item& item, GLContextWnd* view, Args... args)
{
    if (draw)
        draw(item, view, args...);
}
