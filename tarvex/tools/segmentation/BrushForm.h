#pragma once

#include <functional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QObject;

// What the brush tools' forms set: the "Shape:" index (0 square, 1 circle), the size (the
// mask brush's millimetres, the mark brush's screen pixels) and erasing.
struct BrushSettings
{
    int shape = 0;
    double size = 0.0;
    bool erase = false;
};

// Keeps `settings` equal to what the form's shape, size and erase widgets show from their
// next change on, and calls `changed` after each change. The connections live as long as
// `context`, which `settings` must outlive.
void connectBrushForm(QObject* context, QComboBox* shape, QDoubleSpinBox* size, QCheckBox* erase,
    BrushSettings& settings, std::function<void()> changed);
