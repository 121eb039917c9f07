#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <QMetaObject>

#include <vector>

namespace Ui {
class MorphologyTool;
}

// One binary morphological operation (dilate, erode, closing, opening, fill holes) on one
// label ("Foreground") of the 3-D view's current mask, added as a new mask of the current
// volume (segmentation::morphologyMask): other labels are carried over and never
// overwritten, the source mask stays as it was. "Foreground" starts at the current mask's
// label and follows picks (a pick on background shows 1, the spin box's minimum).
class TARVEX_EXPORT MorphologyTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit MorphologyTool(QWidget* parent = nullptr);
    ~MorphologyTool() override;

    // Nothing without a current mask; a refused run logs one line and adds nothing.
    void apply();

    const Ui::MorphologyTool* form() const { return ui; }

public slots:
    void onPicking(const int* ijk);

private:
    Ui::MorphologyTool* ui = nullptr;
    std::vector<QMetaObject::Connection> pickings;
};
