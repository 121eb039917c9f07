#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"
#include "tools/segmentation/BrushForm.h"

namespace Ui {
class EditTool;
}

// The settings panel of manual mask painting (SegmentationMode): the slice views paint the
// brush that this tool writes into the views' brush data (GLContextWnd::setToolBrush) at
// construction and at every change of a widget, "Label:" included. When the tool that owns
// the brush is destroyed the brush goes back to none; a tool that replaced it keeps its own.
//
// Opening with a current volume but no current mask adds an empty mask (zeros, the volume's
// geometry) with a new label and shows that label; with a current mask "Label:" shows its
// label; without a volume nothing is created and "Label:" stays 0.
class TARVEX_EXPORT EditTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit EditTool(QWidget* parent = nullptr);
    ~EditTool() override;

    // The value of "Label:" now.
    short getLabel() const;
    int getPaintingShape() const { return settings.shape; }
    double getPaintingSize() const { return settings.size; }
    bool isErasing() const { return settings.erase; }

    const Ui::EditTool* form() const { return ui; }

private:
    void publishBrush();

    Ui::EditTool* ui = nullptr;
    BrushSettings settings {0, 10.0, false};
};
