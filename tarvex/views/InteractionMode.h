#pragma once

// The mouse mode every view reads at each event: one process-wide value (GLContextWnd::
// interactionMode), NormalMode at start; the main window and the tools set it. Values 0 to 9;
// a view gives each its meaning; other values may be stored.
//
// GLContextWnd, TarvexGUI and ToolWidget derive from InteractionModes, so that
// GLContextWnd::NormalMode, TarvexGUI::NormalMode and ToolWidget::NormalMode are one value of
// one type.
struct InteractionModes
{
    enum InteractionMode
    {
        PointMode = 0,
        NormalMode = 1,
        LineMode = 2,
        ROIMode = 3,
        PlaneMode = 4,
        SphereMode = 5,
        PolylineMode = 6,
        SegmentationMode = 7,
        MarkMode = 8,
        PCLMode = 9,
    };
};
