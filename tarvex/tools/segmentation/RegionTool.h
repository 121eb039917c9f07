#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <QMetaObject>

#include <vector>

class GLContextWnd;
namespace Ui {
class RegionTool;
}

// Picks one connected piece of a label out of the 3-D view's current mask. A view that moves
// the 3-D cursor to a voxel (a normal-mode click) calls onPicking with its index. "3D": the
// 6-connected piece under the voxel becomes a new mask with a new label. "2D", on a pick in a
// slice view: that slice of the current mask keeps only the 4-connected piece under the
// voxel; every other voxel of the slice becomes 0. Nothing happens for a pick on background,
// without a current mask, or for "2D" from the 3-D view; no label is used then.
class TARVEX_EXPORT RegionTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit RegionTool(QWidget* parent = nullptr);
    ~RegionTool() override;

    const Ui::RegionTool* form() const { return ui; }

public slots:
    // A pick with no emitting view known (a direct call) counts as one from the 3-D view.
    void onPicking(const int* ijk);

private:
    void pick(GLContextWnd* from, const int* ijk);

    Ui::RegionTool* ui = nullptr;
    std::vector<QMetaObject::Connection> pickings;
};
