/*
 * Process-wide state for the tool dialogs lives in function-local statics: the mode request
 * handler, the host that the main window installs, and one owner per kind of view state. The host
 * is stored as QPointers, so a view deleted after setHost reads as null rather than dangling.
 * Tools copy the host when they are constructed, and the owner table is what claim, own and
 * release work on.
 */
#include "tools/ToolWidget.h"

#include "scene/Scene.h"
#include "views/GLContextWnd.h"

#include <QApplication>

// Starts at 0; generateNextLabel pre-increments, so labels run 1, 2, 3.
int ToolWidget::cInd = 0;

namespace {

std::function<void(ToolWidget::InteractionMode)>& modeRequestHandler()
{
    static std::function<void(ToolWidget::InteractionMode)> handler;
    return handler;
}

struct StoredHost
{
    QPointer<QWidget> mainWindow;
    QPointer<GLContextWnd> view;
    std::array<QPointer<GLContextWnd>, 3> sliceViews;
};

StoredHost& storedHost()
{
    static StoredHost host;
    return host;
}

// One owner per kind of view state; QPointer so that an owner deleted without its base
// destructor having run (it always runs; this is only belt and braces) reads as none.
std::array<QPointer<ToolWidget>, size_t(ToolWidget::ViewState::Count)>& owners()
{
    static std::array<QPointer<ToolWidget>, size_t(ToolWidget::ViewState::Count)> table;
    return table;
}

} // namespace

// Only a QApplication has an override cursor; under a bare QCoreApplication the guard does
// nothing, and its destructor then restores nothing.
ToolWidget::BusyCursor::BusyCursor()
    : shown(qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
{
    if (shown)
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

ToolWidget::BusyCursor::~BusyCursor()
{
    // If the application is already gone there is no cursor stack to pop.
    if (shown && QCoreApplication::instance())
        QApplication::restoreOverrideCursor();
}

void ToolWidget::setModeRequestHandler(std::function<void(InteractionMode)> handler)
{
    modeRequestHandler() = std::move(handler);
}

void ToolWidget::setHost(const Host& host)
{
    StoredHost& h = storedHost();
    h.mainWindow = host.mainWindow;
    h.view = host.view;
    for (size_t i = 0; i < 3; ++i)
        h.sliceViews[i] = host.sliceViews[i];
}

ToolWidget::Host ToolWidget::host()
{
    const StoredHost& h = storedHost();
    Host out;
    out.mainWindow = h.mainWindow;
    out.view = h.view;
    for (size_t i = 0; i < 3; ++i)
        out.sliceViews[i] = h.sliceViews[i];
    return out;
}

ToolWidget::ToolWidget(QWidget* parent, InteractionMode interactionMode)
    : QDialog(parent)
    , scene(Scene::getInstance())
    , interactionMode(interactionMode)
{
    const StoredHost& h = storedHost();
    mainWindow = h.mainWindow;
    view = h.view;
    // Each slot stays a QPointer, so a slice view deleted while the tool is open reads as null in
    // sliceView.
    slices = h.sliceViews;
    setAttribute(Qt::WA_DeleteOnClose);
    // An empty handler, the default, leaves the interaction mode alone.
    if (modeRequestHandler())
        modeRequestHandler()(interactionMode);
}

ToolWidget::~ToolWidget()
{
    // Clears every slot that still points at this tool, e.g. a Brush it claimed and never
    // released; slots held by other tools are kept.
    for (auto& owner : owners())
        if (owner == this)
            owner = nullptr;
}

int ToolWidget::generateNextLabel() { return ++cInd; }

ToolWidget* ToolWidget::viewStateOwner(ViewState state) { return owners()[size_t(state)]; }

void ToolWidget::claimViewState(ViewState state) { owners()[size_t(state)] = this; }

bool ToolWidget::ownsViewState(ViewState state) const { return owners()[size_t(state)] == this; }

bool ToolWidget::releaseViewState(ViewState state)
{
    if (!ownsViewState(state))
        return false;
    owners()[size_t(state)] = nullptr;
    return true;
}

// An orientation of -1 or 3 gives null, as does a slice view that was deleted after the host was
// taken.
GLContextWnd* ToolWidget::sliceView(int o) const { return o >= 0 && o < 3 ? slices[size_t(o)].data() : nullptr; }
