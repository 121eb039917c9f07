// Surfaces from volumes and masks: geometry against closed forms and triangles against
// Debian's python VTK (classic and discrete marching cubes, Laplacian smoothing).
#include "tools/processing/SurfaceExtraction.h"

#include "SurfaceOracle.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"

#include <itkImage.h>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <memory>

namespace {

constexpr double kOrigin[3] = {-50, 10, 3};
// The z spacing of 2 mm against 0.8 mm in-plane makes the voxels anisotropic.
constexpr double kSpacing[3] = {0.8, 0.8, 2};
constexpr double kPi = 3.14159265358979323846;

VolumeImagePointer makeImage(unsigned nx, unsigned ny, unsigned nz)
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{nx, ny, nz}});
    image->SetRegions(region);
    // Allocate(true) zero-fills the buffer. The direction stays the identity, so worldOf's origin
    // + index*spacing matches ITK's mapping.
    image->Allocate(true);
    image->SetOrigin(kOrigin);
    image->SetSpacing(kSpacing);
    return image;
}

Eigen::Vector3d worldOf(unsigned i, unsigned j, unsigned k)
{
    return {kOrigin[0] + i * kSpacing[0], kOrigin[1] + j * kSpacing[1], kOrigin[2] + k * kSpacing[2]};
}

// A CT-like ball: 300 HU on the sphere of radius r, rising 500 HU a millimetre inwards.
struct Ball
{
    Eigen::Vector3d centre;
    // The radius is in millimetres.
    double r = 20;
    VolumeImagePointer image;
};

Ball makeBall()
{
    Ball b;
    const unsigned n[3] = {72, 72, 30};
    b.image = makeImage(n[0], n[1], n[2]);
    // The centre sits at a fractional voxel (35.3, 35.6, 14.4), i.e. world (-21.76, 38.48, 31.8),
    // so the sphere does not line up with the grid.
    b.centre = worldOf(0, 0, 0) + Eigen::Vector3d(35.3 * kSpacing[0], 35.6 * kSpacing[1], 14.4 * kSpacing[2]);
    short* p = b.image->GetBufferPointer();
    for (unsigned k = 0; k < n[2]; ++k)
        for (unsigned j = 0; j < n[1]; ++j)
            for (unsigned i = 0; i < n[0]; ++i) {
                // The value is 300 + 500*(r - d), clamped to [-1000, 2000]: exactly 300 at d = 20,
                // -200 at d = 21, and 2000 at the centre instead of 10300.
                const double d = (worldOf(i, j, k) - b.centre).norm();
                *p++ = short(std::lround(std::clamp(300 + 500 * (b.r - d), -1000.0, 2000.0)));
            }
    return b;
}

double area(const std::vector<oracle::Triangle>& tris)
{
    double sum = 0;
    for (const auto& t : tris) {
        const Eigen::Vector3d a(t[0], t[1], t[2]), b(t[3], t[4], t[5]), c(t[6], t[7], t[8]);
        // Half the norm of the edge cross product is the triangle's area.
        sum += 0.5 * (b - a).cross(c - a).norm();
    }
    return sum;
}

// Six times the signed volume enclosed (divergence theorem): positive when faces wind outwards.
double signedVolume(const std::vector<oracle::Triangle>& tris)
{
    double sum = 0;
    for (const auto& t : tris) {
        const Eigen::Vector3d a(t[0], t[1], t[2]), b(t[3], t[4], t[5]), c(t[6], t[7], t[8]);
        // Each a·(b×c) is six times the signed volume of the tetrahedron from the world origin to
        // the face. Over a closed surface the sum, divided by 6, is the enclosed volume.
        sum += a.dot(b.cross(c));
    }
    return sum / 6;
}

class SurfaceTest : public ::testing::Test
{
protected:
    // Each test gets a fresh scene.
    Scene scene;
};

TEST_F(SurfaceTest, BallIsoSurfaceIsTheSphereAndMatchesMarchingCubes)
{
    const Ball ball = makeBall();
    auto* volume = new VolumeObject;
    volume->setImage(ball.image);
    volume->setName("ball");
    volume->setISOValue(300);
    scene.addVolume(volume);

    MeshObject* mesh = processVolumeObject(volume, &scene);
    ASSERT_NE(mesh, nullptr);
    EXPECT_STREQ(mesh->getName(), "ball");
    EXPECT_EQ(scene.getPolyDataFromId(mesh->getId()), mesh);
    // More than 1000 primitives shows the surface is a real sphere and not a degenerate one.
    ASSERT_GT(mesh->getNumOfPrimitives(), 1000u);

    // Every vertex within one voxel (the finest spacing) of the sphere, normals outwards.
    for (unsigned v = 0; v < mesh->getNumOfPoints(); ++v) {
        double p[3];
        mesh->getPoint(v, p);
        const Eigen::Vector3d d = Eigen::Vector3d(p[0], p[1], p[2]) - ball.centre;
        // Vertices must lie within 0.8 mm of the radius.
        ASSERT_NEAR(d.norm(), ball.r, kSpacing[0]) << "vertex " << v;
        float n[3];
        // The test reads attribute 2 as the vertex normal.
        mesh->getAttributeValue(v, 2, n);
        // A dot product above 0.9 allows about 26 degrees between the normal and the radial
        // direction.
        ASSERT_GT(Eigen::Vector3d(n[0], n[1], n[2]).dot(d.normalized()), 0.9) << "vertex " << v;
    }
    const auto tris = oracle::trianglesOf(*mesh);
    // The area must be within 5% of 4πr², about 5027 mm² ± 251; the volume within 5% of about
    // 33510 mm³.
    EXPECT_NEAR(area(tris), 4 * kPi * ball.r * ball.r, 0.05 * 4 * kPi * ball.r * ball.r);
    EXPECT_NEAR(
        signedVolume(tris), 4.0 / 3.0 * kPi * std::pow(ball.r, 3), 0.05 * 4.0 / 3.0 * kPi * std::pow(ball.r, 3));

    bool ok = false;
    std::vector<oracle::Triangle> normals;
    const auto expected = oracle::run(ball.image, "mc", 300, ok, &normals);
    ASSERT_TRUE(ok);
    EXPECT_EQ(tris.size(), expected.size());
    // The counts must be equal and every triangle must find a partner within 1e-4 mm.
    EXPECT_EQ(oracle::unmatched(tris, expected, 1e-4), 0u);
}

TEST_F(SurfaceTest, VolumeWithoutImageOrNullArgumentsAddNothing)
{
    // Counted before the calls, so any mesh added by a refused call would show up.
    const size_t before = scene.getPolyDataCollection().size();
    VolumeObject empty;
    EXPECT_EQ(processVolumeObject(&empty, &scene), nullptr);
    EXPECT_EQ(processVolumeObject(nullptr, &scene), nullptr);
    VolumeMask mask;
    EXPECT_TRUE(marchingCubeMask(&mask, &scene).empty());
    EXPECT_TRUE(marchingCubeMask(nullptr, &scene).empty());
    EXPECT_EQ(scene.getPolyDataCollection().size(), before);
}

// Labels 1 (a box) and 3 (a ball touching it), background 0 and a negative value that no
// surface is made for.
VolumeObject* makeLabelledVolume(VolumeMask*& mask)
{
    const unsigned n[3] = {40, 36, 20};
    auto* volume = new VolumeObject;
    volume->setImage(makeImage(n[0], n[1], n[2]));
    mask = new VolumeMask;
    mask->setName("organs");
    volume->addMask(mask);
    // The loop writes every voxel position through the mask's image, so it relies on addMask
    // having given the mask an image of the volume's size.
    short* p = mask->getMaskImage()->GetBufferPointer();
    // The ball has a radius of 9 mm around voxel (26, 18, 10), about 11 voxels in x, so it would
    // reach into the box; the box is tested first and the ball only fills what lies around it.
    const Eigen::Vector3d centre = worldOf(26, 18, 10);
    for (unsigned k = 0; k < n[2]; ++k)
        for (unsigned j = 0; j < n[1]; ++j)
            for (unsigned i = 0; i < n[0]; ++i, ++p) {
                if (i >= 4 && i < 16 && j >= 6 && j < 30 && k >= 3 && k < 17)
                    *p = 1;
                else if ((worldOf(i, j, k) - centre).norm() < 9)
                    *p = 3;
                else if (i == 0 && j == 0)
                    *p = -2;
            }
    return volume;
}

TEST_F(SurfaceTest, MaskGivesOneSmoothedSurfacePerLabelInOrderMatchingDiscreteMarchingCubes)
{
    VolumeMask* mask = nullptr;
    scene.addVolume(makeLabelledVolume(mask));

    // Unsmoothed, all labels from one pass, against one discrete marching cubes per label.
    const std::vector<short> labels {1, 3};
    auto surfaces = extractLabelSurfaces(mask->getMaskImage(), labels);
    ASSERT_EQ(surfaces.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        // extractLabelSurfaces hands back raw poly data; TakeSmartPointer adopts each one so it is
        // released at the end of the iteration.
        vtkSmartPointer<vtkPolyData> pd = vtk::TakeSmartPointer(surfaces[k]);
        bool ok = false;
        const auto expected = oracle::run(mask->getMaskImage(), "dmc", labels[k], ok);
        ASSERT_TRUE(ok);
        const auto tris = oracle::trianglesOf(pd);
        EXPECT_GT(tris.size(), 100u);
        EXPECT_EQ(tris.size(), expected.size()) << "label " << labels[k];
        EXPECT_EQ(oracle::unmatched(tris, expected, 1e-4), 0u) << "label " << labels[k];
    }

    const std::vector<MeshObject*> meshes = marchingCubeMask(mask, &scene);
    ASSERT_EQ(meshes.size(), 2u);
    // Names are the mask name plus "-label" and the label.
    EXPECT_STREQ(meshes[0]->getName(), "organs-label1");
    EXPECT_STREQ(meshes[1]->getName(), "organs-label3");
    const auto& list = scene.getPolyDataCollection();
    ASSERT_GE(list.size(), 2u);
    // Both meshes are appended to the scene, in label order.
    EXPECT_EQ(list[list.size() - 2], meshes[0]);
    EXPECT_EQ(list[list.size() - 1], meshes[1]);
    for (size_t k = 0; k < 2; ++k) {
        bool ok = false;
        const auto expected = oracle::run(mask->getMaskImage(), "dmcsmooth", labels[k], ok);
        ASSERT_TRUE(ok);
        const auto tris = oracle::trianglesOf(*meshes[k]);
        EXPECT_EQ(tris.size(), expected.size()) << "label " << labels[k];
        // Smoothing gets a looser tolerance of 1e-3 mm.
        EXPECT_EQ(oracle::unmatched(tris, expected, 1e-3), 0u) << "label " << labels[k];
    }
}

TEST_F(SurfaceTest, MaskWithoutPositiveLabelsAddsNothing)
{
    VolumeMask* mask = nullptr;
    scene.addVolume(makeLabelledVolume(mask));
    short* p = mask->getMaskImage()->GetBufferPointer();
    const size_t n = mask->getMaskImage()->GetLargestPossibleRegion().GetNumberOfPixels();
    for (size_t i = 0; i < n; ++i)
        p[i] = p[i] > 0 ? 0 : p[i];
    const size_t before = scene.getPolyDataCollection().size();
    EXPECT_TRUE(marchingCubeMask(mask, &scene).empty());
    EXPECT_EQ(scene.getPolyDataCollection().size(), before);
}

} // namespace
