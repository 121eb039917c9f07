#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <QPointer>

class QComboBox;
class VolumeMask;
class VolumeObject;
namespace Ui {
class MaskOpToolClass;
}

// Combines two masks of the 3-D view's current volume (union, intersection, subtraction,
// segmentation::combineMasks) into a new mask of that volume. Both lists always show the
// followed volume's masks: rebuilt when the view's current volume changes, and following
// maskAdd / maskDelete. A user's choice in either list makes that mask current in the views.
// Items show the mask's name as the log shows it (tarvex::log::plainLine: a newline or other
// control character is a visible escape) and carry the mask's address as a 64-bit integer in
// their user data.
class TARVEX_EXPORT MaskOpTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit MaskOpTool(QWidget* parent = nullptr);
    ~MaskOpTool() override;

    const Ui::MaskOpToolClass* form() const { return ui; }

public slots:
    void onCurrentIndexChanged(int cur);
    void onCurrentViewChanged(VolumeObject* p);
    // Nothing without a current volume, without a current item in either list, or with the
    // same mask in both.
    void apply();
    void addMask(VolumeMask* mask);
    void removeMask(VolumeMask* mask);

private:
    void follow(VolumeObject* p);
    static VolumeMask* maskOf(const QComboBox* list, int index);

    Ui::MaskOpToolClass* ui = nullptr;
    QPointer<VolumeObject> followed;
};
