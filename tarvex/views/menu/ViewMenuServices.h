#pragma once

#include "TarvexExport.h"

#include <functional>

class GLContextWnd;
class MeshObject;
class Scene;

// Operations of higher layers that the views' context menu calls. The views may not reach
// the tools or the main window themselves, so the application installs them once (GUI
// thread). An operation left unset makes its action write one log line and do nothing,
// except main3DView: without it planes get no "View" entry and cutPlane leaves the 3-D
// camera alone.
namespace viewmenu {

struct Services
{
    // The system's one mask-label counter: each call returns the next label (1, 2, ...).
    std::function<int()> nextLabel;
    // The region of `mesh` connected to triangle `cellId` as a new mesh added to `scene`.
    std::function<void(MeshObject* mesh, Scene* scene, int cellId)> connectedRegion;
    // The main window's 3-D view, or null.
    std::function<GLContextWnd*()> main3DView;
};

TARVEX_EXPORT void setServices(const Services& services);
TARVEX_EXPORT const Services& services();
// services().main3DView() when installed, else null; the editors reach the master view the
// same way.
TARVEX_EXPORT GLContextWnd* mainWindow3DView();

} // namespace viewmenu
