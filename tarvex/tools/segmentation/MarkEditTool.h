#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"
#include "tools/segmentation/BrushForm.h"

namespace Ui {
class MarkEditToolClass;
}

// The settings panel for marking mesh cells in the 3-D view (MarkMode): the view marks (or,
// erasing, unmarks) the cells under a square or circular brush of int(size) screen pixels,
// read from the views' brush data that this tool writes at construction and at every change
// of a widget. Opens with "Circle" and 200. The brush goes back to none when the tool that
// owns it is destroyed; a tool that replaced it keeps its own.
class TARVEX_EXPORT MarkEditTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit MarkEditTool(QWidget* parent = nullptr);
    ~MarkEditTool() override;

    int getPaintingShape() const { return settings.shape; }
    double getPaintingSize() const { return settings.size; }
    bool isErasing() const { return settings.erase; }

    const Ui::MarkEditToolClass* form() const { return ui; }

private:
    void publishBrush();

    Ui::MarkEditToolClass* ui = nullptr;
    BrushSettings settings {1, 200.0, false};
};
