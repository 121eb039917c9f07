#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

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
    int getPaintingShape() const { return shape; }
    double getPaintingSize() const { return size; }
    bool isErasing() const { return erase; }

    const Ui::EditTool* form() const { return ui; }

private:
    void publishBrush();

    Ui::EditTool* ui = nullptr;
    int shape = 0;
    double size = 10.0;
    bool erase = false;
};
