/*
 * Binds a brush form's shape combo, size spin box and erase check box to one BrushSettings: each
 * widget signal writes its own field and then calls `changed`, so the callback always reads
 * settings that are already updated.
 */
#include "tools/segmentation/BrushForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

void connectBrushForm(QObject* context, QComboBox* shape, QDoubleSpinBox* size, QCheckBox* erase,
    BrushSettings& settings, std::function<void()> changed)
{
    QObject::connect(
        shape, QOverload<int>::of(&QComboBox::currentIndexChanged), context, [&settings, changed](int index) {
            settings.shape = index;
            changed();
        });
    QObject::connect(
        size, QOverload<double>::of(&QDoubleSpinBox::valueChanged), context, [&settings, changed](double value) {
            settings.size = value;
            changed();
        });
    QObject::connect(erase, &QCheckBox::toggled, context, [&settings, changed](bool on) {
        settings.erase = on;
        changed();
    });
}
