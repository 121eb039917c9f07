// Drawing of gizmos (arrows, axis frames, plane widgets): the sum of their bodies.
#include "scene/model/ItemDrawing.h"
#include "scene/widgets/WidgetObject.h"
#include "views/GLContextWnd.h"

namespace {

void drawWidget(WidgetObject& widget, GLContextWnd* view, int pass)
{
    if (!view || view->isSliceModeOn() || !widget.isVisible())
        return;
    for (const auto& body : widget.getBodies())
        if (body.second)
            body.second->render(view, pass);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    ItemDrawing& table = itemDrawing();
    table.widget = &drawWidget;
    return true;
}();

} // namespace
