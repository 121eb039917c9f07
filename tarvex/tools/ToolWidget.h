#pragma once

#include "TarvexExport.h"
#include "views/InteractionMode.h"

#include <QDialog>
#include <QPointer>

#include <array>
#include <functional>

class GLContextWnd;
class Scene;

// Base of every image-processing tool dialog. A tool deletes itself when closed
// (Qt::WA_DeleteOnClose, so closing emits QObject::destroyed) and remembers the interaction
// mode it asked the main window for.
//
// Host. Tools never include the shell: the main window hands them what they work on through
// setHost (its own widget, the 3-D panel's GL view, which is the master of the slice views,
// and the three slice views) and setModeRequestHandler. A tool takes the host at construction;
// without a host (a bare dialog in a test) `view` and `mainWindow` are null and everything
// that needs them does nothing.
//
// View state. Some tools put state into the views while they are open (the thresholding
// preview, the brush the views paint with, a placement hook). A new tool is built before the
// tool it replaces is destroyed, so a destructor may only clear such state while its tool
// still owns it: claimViewState / ownsViewState / releaseViewState keep one owner per kind.
//
// The process-wide label counter `cInd` starts at 0; every new mask label that the tools and
// the views' labelling actions hand out comes from generateNextLabel(). GUI thread only.
class TARVEX_EXPORT ToolWidget : public QDialog, public InteractionModes
{
    Q_OBJECT
public:
    // What the main window hands the tools. Slice views are those of orientations 0, 1, 2.
    struct Host
    {
        QWidget* mainWindow = nullptr;
        GLContextWnd* view = nullptr;
        std::array<GLContextWnd*, 3> sliceViews {{nullptr, nullptr, nullptr}};
    };

    // Kinds of state a tool puts into the views, one owner each.
    enum class ViewState
    {
        ThresholdPreview,
        Brush,
        Placement,
        Count
    };

    // Builds the dialog with `parent` and no window flags, takes the installed host, stores
    // `interactionMode` and asks for that mode through the installed mode handler.
    ToolWidget(QWidget* parent, InteractionMode interactionMode);
    // Gives up whatever view state the tool still owns (without clearing the state itself:
    // that is the subclass's destructor's business, through releaseViewState).
    ~ToolWidget() override;

    InteractionMode getInteractionMode() const { return interactionMode; }

    // Who switches the interaction mode when a tool is built: the main window installs
    // itself for its lifetime (TarvexGUI::setInteractionMode); an empty handler (the default)
    // leaves the mode alone.
    static void setModeRequestHandler(std::function<void(InteractionMode)> handler);
    // The main window installs itself once its views exist and clears the host (a default
    // Host) before its views go. Tools built afterwards see the new host.
    static void setHost(const Host& host);
    static Host host();

    // The busy cursor (Qt::WaitCursor, as the application's override cursor) for the lifetime
    // of a run that works on the GUI thread, such as a filter behind a tool's Apply. It is
    // restored on every way out of the scope: returns, refusals and exceptions. Guards nest
    // (each takes back only its own). Made without a QApplication, it does nothing.
    class TARVEX_EXPORT BusyCursor
    {
    public:
        BusyCursor();
        ~BusyCursor();
        BusyCursor(const BusyCursor&) = delete;
        BusyCursor& operator=(const BusyCursor&) = delete;

    private:
        bool shown = false;
    };

    // Increments cInd and returns the new value: the first call gives 1.
    static int generateNextLabel();
    static int cInd;

    // The tool that owns `state` now, or null.
    static ToolWidget* viewStateOwner(ViewState state);

protected:
    // This tool becomes the owner of `state` (taking it from any other tool).
    void claimViewState(ViewState state);
    bool ownsViewState(ViewState state) const;
    // True when this tool owned `state`; it owns it no longer afterwards. The caller clears
    // the view state only then, so a replacing tool keeps what it set up.
    bool releaseViewState(ViewState state);

    // The slice view of orientation o (0..2) from the host; null outside 0..2 or without one.
    GLContextWnd* sliceView(int o) const;

    QPointer<GLContextWnd> view;  // the 3-D view's GL window; never owned
    Scene* scene = nullptr;       // never owned
    QPointer<QWidget> mainWindow; // never owned

private:
    InteractionMode interactionMode = PointMode;
    std::array<QPointer<GLContextWnd>, 3> slices;
};
