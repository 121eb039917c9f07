/*
 * The Ok/Cancel dialog shared by model tools. Ok calls the subclass's applyToModel and then
 * accept; Cancel goes straight to QDialog::reject.
 */
#include "tools/ModelTool.h"

#include "scene/Scene.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

ModelTool::ModelTool(PointSetObject* model, QWidget* parent)
    : QDialog(parent)
    , scene(Scene::getInstance())
    , model(model)
{
    auto* layout = new QVBoxLayout(this);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &ModelTool::onOk);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ModelTool::~ModelTool() { delete buttonBox; }

void ModelTool::onOk()
{
    applyToModel();
    accept();
}
