// A crop of a volume read from a NIfTI file stands where its voxels stood in the source, in
// the main window's three slice views and its 3-D view. The file has an ordinary RAS affine,
// so its first two axes run against the scene's: a crop placed at its patient origin would
// land tens of millimetres away.
#include "LoaderTestSupport.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ModelReaders.h"
#include "scene/pointsets/PointSetObject.h"
#include "support/BrightBox.h"
#include "support/ShownViews.h"
#include "tools/processing/VolumeProcessing.h"
#include "views/GLSliceWnd.h"
#include "views/MyCamera.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QTemporaryDir>

#include <itkMatrix.h>

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

namespace {

using tarvex::test::brightBox;

// The box around the pixels where two frames differ by more than a little.
QRect changedBox(const QImage& before, const QImage& after)
{
    QRect box;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x) {
            const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 0)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// The pixel rectangle of the eight corners of [lo, hi] seen by `camera` in a frame of
// width x height (rows from the top).
QRect projectedBox(const MyCamera& camera, const double* lo, const double* hi, int width, int height)
{
    const Eigen::Matrix4d m = camera.getCameraMatrix();
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (int c = 0; c < 8; ++c) {
        const Eigen::Vector4d p((c & 1) ? hi[0] : lo[0], (c & 2) ? hi[1] : lo[1], (c & 4) ? hi[2] : lo[2], 1.0);
        const Eigen::Vector4d q = m * p;
        const double x = (q.x() / q.w() + 1) / 2 * width;
        const double y = (1 - q.y() / q.w()) / 2 * height;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    return QRect(
        QPoint(int(std::lround(x0)), int(std::lround(y0))), QPoint(int(std::lround(x1)) - 1, int(std::lround(y1)) - 1));
}

// Two pixel rectangles agree to `tolerance` pixels on every edge.
void expectSameBox(const QRect& got, const QRect& want, const std::string& what, int tolerance = 2)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(got.isNull()) << "nothing drawn";
    EXPECT_LE(std::abs(got.left() - want.left()), tolerance) << got.left() << " " << want.left();
    EXPECT_LE(std::abs(got.right() - want.right()), tolerance) << got.right() << " " << want.right();
    EXPECT_LE(std::abs(got.top() - want.top()), tolerance) << got.top() << " " << want.top();
    EXPECT_LE(std::abs(got.bottom() - want.bottom()), tolerance) << got.bottom() << " " << want.bottom();
}

// Voxels [start, start + size) of the file are bright, the rest medium grey: the block the
// slice views draw from the source is where the crop must stand. The block is a checker of two
// bright values.
constexpr std::array<int, 3> kStart = {20, 30, 10};
constexpr std::array<int, 3> kSize = {16, 12, 8};

} // namespace

TEST(CropViews, CropOfANiftiVolumeStandsOverItsVoxelsInAllFourViews)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ras.nii.gz"));
    loadertest::runPython("import sys, numpy as np, nibabel as nib\n"
                          "a = np.full((60, 70, 40), 200, dtype=np.int16)\n"
                          "i, j, k = np.indices((16, 12, 8))\n"
                          "a[20:36, 30:42, 10:18] = np.where((i + j + k) % 2 == 0, 1000, 900)\n"
                          "affine = np.diag([0.8, 0.9, 1.5, 1.0])\n"
                          "affine[:3, 3] = [-20.0, 15.0, -30.0]\n"
                          "nib.save(nib.Nifti1Image(a, affine), sys.argv[1])\n",
        {path});

    tarvex::test::MainWindowUnderTest f;
    ASSERT_TRUE(f.show(1400, 1000, true));
    std::unique_ptr<SceneObject> read = readModelFile(path);
    auto* source = qobject_cast<VolumeObject*>(read.get());
    ASSERT_TRUE(source) << "the file was not read as a volume";
    read.release();
    // The RAS file as ITK holds it: the first two axes flipped.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(source->getDirections()(r, c), r != c ? 0.0 : (r < 2 ? -1.0 : 1.0)) << r << c;
    source->setWindowLevel(1000, 400);

    GLContextWnd* master = f.gui->getMasterGLWnd();
    master->renderAnnotationOff();
    Cursor3D* cursor = f.scene->getCurosr3D();
    cursor->setVisibility(false);
    for (PointSetObject* obj : f.scene->getPolyDataCollection())
        obj->setVisibility(false); // the scene's axes
    for (int i = 0; i < 3; ++i)
        cursor->getPlane(i)->setVisibility(false);
    std::array<GLSliceWnd*, 3> slices {};
    for (int o = 0; o < 3; ++o) {
        slices[size_t(o)] = f.gui->getSliceView(o)->getImageView();
        slices[size_t(o)]->renderAnnotationOff();
    }
    // The block's centre voxel in the scene.
    const double* o = source->getOrigin();
    const double* s = source->getSpacing();
    double centre[3];
    for (int k = 0; k < 3; ++k)
        centre[k] = o[k] + s[k] * (kStart[size_t(k)] + (kSize[size_t(k)] - 1) / 2.0);

    // The 3-D view draws its current volume whatever its visibility: the background of the
    // crop is drawn before any volume is there, from a fixed pose steeply above, so that the
    // rays near the crop's outline cross enough of it to show.
    const double eye3d[3] = {centre[0] - 20, centre[1] - 30, centre[2] + 80};
    const double up3d[3] = {0, 0, 1};
    master->getCamera().setCameraPose(eye3d, centre, up3d);
    const QImage background = master->grabFramebuffer();

    f.scene->addVolume(source);
    // Every slice view cuts through the block: the cursor at the block's centre voxel.
    for (GLSliceWnd* v : slices)
        v->setCursorPos(centre);

    // The block as the source draws it, and each view's camera to keep for the crop.
    std::array<QRect, 3> expected;
    std::array<Eigen::Vector3d, 3> eyes;
    std::array<double, 3> planes {};
    for (size_t i = 0; i < 3; ++i) {
        expected[i] = brightBox(slices[i]->grabFramebuffer());
        ASSERT_FALSE(expected[i].isNull()) << "orientation " << i;
        eyes[i] = slices[i]->getCamera().getEye();
        planes[i] = slices[i]->getCamera().getPosOfParallelPlane();
    }

    source->setVisibility(false);

    // The box over the voxel centres of the block and a one-voxel grey shell around it (the
    // 3-D view draws the surface at the volume's iso value, which needs the shell to cross),
    // cropped as "Crop ROI" does.
    auto* box = new BBX;
    double lengths[3];
    for (int k = 0; k < 3; ++k)
        lengths[k] = s[k] * (kSize[size_t(k)] + 1);
    box->setPos(centre, lengths[0], lengths[1], lengths[2]);
    f.scene->addAnnotation(box);
    // The crop takes the source's gradient (computed on a worker thread), which shades its
    // surface in the 3-D view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(source->getGrad()); }, 30000));
    VolumeObject* crop = cropVolume(source, box, f.scene.get());
    ASSERT_TRUE(crop);
    ASSERT_EQ(f.gui->getMasterGLWnd()->getCurrentVolume(), crop);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(int(crop->getDims()[k]), kSize[size_t(k)] + 2) << k;
    box->setVisibility(false);

    // The crop under the source's cameras: its bright voxels are the block.
    for (size_t i = 0; i < 3; ++i) {
        slices[i]->getCamera().setEye(eyes[i]);
        slices[i]->getCamera().setPosOfParallelPlane(planes[i]);
        slices[i]->setCursorPos(centre);
        expectSameBox(brightBox(slices[i]->grabFramebuffer()), expected[i], "orientation " + std::to_string(i));
    }

    // In the 3-D view the crop's surface covers the block's extent in the source's scene
    // placement, o + s (start - 1/2) to o + s (start + size - 1/2), seen by the camera.
    master->getCamera().setCameraPose(eye3d, centre, up3d);
    const QImage frame = master->grabFramebuffer();
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = o[k] + s[k] * (kStart[size_t(k)] - 0.5);
        hi[k] = o[k] + s[k] * (kStart[size_t(k)] + kSize[size_t(k)] - 0.5);
    }
    const QRect want = projectedBox(master->getCamera(), lo, hi, frame.width(), frame.height());
    // The surface crosses between the shell's and the block's voxel centres, not exactly on
    // the voxel faces: a few pixels (about 0.2 mm here) of slack, against a misplacement of
    // tens of millimetres.
    expectSameBox(changedBox(background, frame), want, "3-D view", 6);
}
