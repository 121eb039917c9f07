// The panel's form (PelorinForm.ui, with the object names and texts that the rest of the module,
// its users' habits and its tests rely on) and what code adds to it.
#include "PelorinModule.h"

#include "views/editors/NodeSelector.h"
#include "ui_PelorinForm.h"

#include <QFormLayout>
#include <QFrame>

void PelorinModule::setupUi()
{
    // The two lists are made first so that they head the focus chain, as they head the form,
    // then moved into its frame "frame", one row each.
    fixedSelector = new NodeSelector(this, 2);
    movingSelector = new NodeSelector(this, 2);
    ui->setupUi(this);
    fixedSelector->setParent(ui->frame);
    movingSelector->setParent(ui->frame);
    ui->formLayout->insertRow(0, tr("Fixed:"), fixedSelector);
    ui->formLayout->insertRow(1, tr("Moving:"), movingSelector);
}
