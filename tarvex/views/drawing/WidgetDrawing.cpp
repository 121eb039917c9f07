// Drawing of gizmos (arrows, axis frames, plane widgets): the sum of their bodies.
#include "scene/widgets/WidgetObject.h"
#include "views/GLContextWnd.h"

void WidgetObject::render(GLContextWnd* view, int pass)
{
    if (!view || view->isSliceModeOn() || !isVisible())
        return;
    for (const auto& body : getBodies())
        if (body.second)
            body.second->render(view, pass);
}
