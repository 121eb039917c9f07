/*
 * Turns a pick in the 3-D view or in one of the three slice views into a region extraction on the
 * 3-D view's current mask. The constructor connects each existing view's selectVoxel to pick,
 * tagged with the view that sent it. onPicking routes a direct call as if it came from the 3-D
 * view. pick reads the label under the voxel. In "3D" mode it hands
 * segmentation::connectedRegion's result to handOverMask as a new mask. In "2D" mode it writes
 * connectedRegion2D's result back over the picked slice with updateSlice.
 */
#include "tools/segmentation/RegionTool.h"

#include "ui_RegionTool.h"

#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"

#include "itkImage.h"

#include <memory>

RegionTool::RegionTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::RegionTool)
{
    ui->setupUi(this);
    // "2D" has to know which slice view was clicked: each view gets a connection of its own.
    std::vector<GLContextWnd*> views = {view};
    for (int o = 0; o < 3; ++o)
        views.push_back(sliceView(o));
    for (GLContextWnd* v : views) {
        if (!v)
            continue;
        // The lambda checks this guard before calling pick, so a view that has been destroyed is
        // never passed on.
        QPointer<GLContextWnd> from(v);
        pickings.push_back(connect(v, &GLContextWnd::selectVoxel, this, [this, from](const int* ijk) {
            if (from)
                pick(from, ijk);
        }));
    }
}

RegionTool::~RegionTool()
{
    // Disconnecting before ui is deleted keeps a late selectVoxel from reaching pick, which reads
    // ui's radio button.
    for (const QMetaObject::Connection& c : pickings)
        disconnect(c);
    delete ui;
}

void RegionTool::onPicking(const int* ijk) { pick(view, ijk); }

void RegionTool::pick(GLContextWnd* from, const int* ijk)
{
    const BusyCursor busy;
    if (!view || !ijk)
        return;
    VolumeMask* mask = view->getCurrentMask();
    if (!mask)
        return;
    // Label 0 is background, so there is no piece to extract. Returning here also keeps
    // generateNextLabel from being drawn.
    const short d = mask->getVoxelLabel(ijk[0], ijk[1], ijk[2]);
    if (d == 0)
        return;
    QString error;
    if (ui->radioButton_3d->isChecked()) {
        VolumeObject* volume = view->getCurrentVolume();
        if (!volume)
            return;
        // The label is drawn before the run. A refused run returns without giving it back.
        const short label = short(generateNextLabel());
        VolumeImagePointer region = segmentation::connectedRegion(mask->getMaskImage(), ijk, d, label, &error);
        if (!region) {
            LOG << QStringLiteral("Region: extracting label %1 refused, no mask added: %2").arg(d).arg(error);
            return;
        }
        auto result = std::make_unique<VolumeMask>();
        result->setLabel(label);
        result->setMaskImage(region);
        handOverMask(volume, std::move(result));
        return;
    }
    auto* slice = qobject_cast<GLSliceWnd*>(from);
    if (!slice)
        return;
    const int o = int(slice->getOrientation());
    const int s = slice->getCurrentSlice();
    // Worked example: orientation 0 gives a = 1 and b = 2, orientation 1 gives 0 and 2, and
    // orientation 2 gives 0 and 1. ijk[a] and ijk[b] are then the voxel's coordinates inside the
    // slice.
    const int a = o == 0 ? 1 : 0; // in-plane axes in increasing order
    const int b = o == 2 ? 1 : 2;
    SliceImagePointer image = mask->getImageSlice(o, s);
    if (!image)
        return;
    SliceImagePointer kept = segmentation::connectedRegion2D(image, ijk[a], ijk[b], d, &error);
    if (!kept) {
        LOG << QStringLiteral("Region: slice %1 of orientation %2 unchanged, refused: %3").arg(s).arg(o).arg(error);
        return;
    }
    // The kept piece replaces slice s of orientation o in the same mask. In this mode no new mask
    // or label is made.
    mask->updateSlice(kept, o, s);
}
