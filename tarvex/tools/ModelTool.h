#pragma once

#include "TarvexExport.h"

#include <QDialog>

class PointSetObject;
class QDialogButtonBox;
class Scene;

// A dialog that works on one model (point set or mesh): an Ok/Cancel button box under
// whatever a subclass adds. Ok runs applyToModel() once and then accepts the dialog; Cancel
// rejects it and runs nothing. Not a ToolWidget: it switches no mode and the main window does
// not host it. The model is not owned; the subclass keeps it alive for the dialog's life.
class TARVEX_EXPORT ModelTool : public QDialog
{
    Q_OBJECT
public:
    ModelTool(PointSetObject* model, QWidget* parent = nullptr);
    ~ModelTool() override;

    PointSetObject* getModel() const { return model; }
    QDialogButtonBox* getButtonBox() const { return buttonBox; }

protected:
    // The work of Ok, before the dialog is accepted.
    virtual void applyToModel() = 0;

    Scene* scene = nullptr;
    PointSetObject* model = nullptr;

private:
    void onOk();

    QDialogButtonBox* buttonBox = nullptr;
};
