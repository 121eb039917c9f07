#pragma once

// The brush of the open editing tool, as the views read it at each mouse event. The views
// know no tool classes: the tool (or a test) writes this when it opens, changes or closes,
// beside the interaction mode on GLContextWnd. GUI thread only.
enum class BrushTool
{
    None, // no editing tool open: views paint and mark nothing
    Mask, // a mask-editing tool: slice views paint labels
    Mark, // a triangle-marking tool: the 3-D view marks mesh cells
};

struct MaskBrushSettings
{
    double sizeMm = 5.0; // footprint edge or diameter in millimetres
    int shape = 1;       // 0 square, 1 circle
    short label = 1;     // label written (ignored when erasing)
    bool erase = false;  // erase: write 0 where the label is
};

struct MarkBrushSettings
{
    int sizePx = 10;    // footprint edge or diameter in widget pixels
    int shape = 1;      // 0 square, 1 circle
    bool erase = false; // unmark instead of mark
};

struct ToolBrush
{
    BrushTool tool = BrushTool::None;
    MaskBrushSettings mask;
    MarkBrushSettings mark;
};
