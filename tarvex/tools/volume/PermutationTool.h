#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <array>

class QString;
class Scene;
class VolumeObject;
namespace Ui {
class PermutationTool;
}

// Reorders the three axes of the 3-D view's current volume: output axis n is input axis
// order[n], the order read from "First Axis", "Second Axis", "Third Axis" (default 2, 1, 0).
// NormalMode; "Apply" adds the result and the tool stays open.
class TARVEX_EXPORT PermutationTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit PermutationTool(QWidget* parent = nullptr);
    ~PermutationTool() override;

    // The three fields as decimal numbers; a text that is not a number reads 0.
    static std::array<int, 3> parseOrder(const QString& first, const QString& second, const QString& third);
    std::array<int, 3> order() const;

    // The permutation run, no view: a new volume "<name>_permutation" with the permuted image,
    // the source's window, level and ISO value, and the source's axis names permuted by the
    // same order (names n and n + 3 from order[n] and order[n] + 3), handed to
    // Scene::addVolume. Returns it; null without a volume, image or scene, and null with one
    // log line when the image library refuses the order (an entry outside 0..2 or repeated).
    static VolumeObject* permute(VolumeObject* volume, const std::array<int, 3>& order, Scene* scene);

    const Ui::PermutationTool* form() const { return ui; }

public slots:
    // Runs permute on the 3-D view's current volume with order(); nothing without one.
    void apply();

private:
    Ui::PermutationTool* ui = nullptr;
};
