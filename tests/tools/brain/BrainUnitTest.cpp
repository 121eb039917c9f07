// The pure parts of brain extraction: the intensity statistics against numpy, the neighbour
// tables of the deformable icosphere, the slice row fill the stripper shares with the views,
// and the CPU reference of the surface rule on cases with closed-form answers.
#include "BrainOracle.h"

#include "support/SurfaceRuleReference.h"
#include "tools/brain/BETModel.h"
#include "tools/brain/BrainStatistics.h"
#include "tools/brain/DeformableObject.h"
#include "tools/brain/NeighbourTable.h"
#include "views/menu/SliceRowFill.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <Eigen/Dense>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace {

// ---- statistics against numpy --------------------------------------------------------------

struct StatsCase
{
    const char* name;
    int sampling;
    double factor;
    bool withBox;
    double boxCentre[3];
    double boxLengths[3];
    bool constant;
};

TEST(BrainStatistics, MatchNumpyWithAndWithoutABox)
{
    // A small head-like volume on a skewed grid: dark noisy background with negative values,
    // a bright blob off the centre.
    const unsigned nx = 23, ny = 19, nz = 17;
    const double spacing[3] = {0.7, 1.1, 1.3}, origin[3] = {-5, 3.2, 10};
    std::mt19937 random(3);
    std::uniform_int_distribution<int> noise(-40, 60);
    std::vector<short> voxels(size_t(nx) * ny * nz);
    size_t at = 0;
    for (unsigned k = 0; k < nz; ++k)
        for (unsigned j = 0; j < ny; ++j)
            for (unsigned i = 0; i < nx; ++i, ++at) {
                const double x = (i - 13.0) / 6, y = (j - 8.0) / 5, z = (k - 9.0) / 5;
                voxels[at] = short((x * x + y * y + z * z < 1 ? 900 : 20) + noise(random));
            }
    const std::vector<short> flat(voxels.size(), 77);

    const StatsCase cases[] = {
        {"whole volume, every voxel", 1, 1.3, false, {}, {}, false},
        {"whole volume, every second voxel", 2, 1.3, false, {}, {}, false},
        {"whole volume, sampling 3, factor 1.7", 3, 1.7, false, {}, {}, false},
        {"box around the blob", 1, 1.3, true, {4, 12, 22}, {9, 12, 15}, false},
        {"box on grid points, sampling 2", 2, 2.0, true, {0.6, 11.0, 20.4}, {8.4, 13.2, 10.4}, false},
        {"constant volume", 2, 1.3, false, {}, {}, true},
        {"constant volume in a box", 1, 1.3, true, {2, 12, 20}, {6, 6, 6}, true},
        {"box outside the volume", 1, 1.3, true, {500, 0, 0}, {10, 10, 10}, false},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<short>& data = c.constant ? flat : voxels;
        const QString file = QStringLiteral("stats.raw");
        ASSERT_TRUE(braintest::writeRaw(file, data.data(), data.size() * 2));
        QJsonObject request {{"file", file}, {"dims", QJsonArray {int(nx), int(ny), int(nz)}},
            {"spacing", QJsonArray {spacing[0], spacing[1], spacing[2]}},
            {"origin", QJsonArray {origin[0], origin[1], origin[2]}}, {"sampling", c.sampling}, {"factor", c.factor}};
        brainstats::Box box;
        if (c.withBox) {
            for (int a = 0; a < 3; ++a) {
                box.centre[a] = c.boxCentre[a];
                box.lengths[a] = c.boxLengths[a];
            }
            request["box"] = QJsonObject {{"centre", QJsonArray {box.centre[0], box.centre[1], box.centre[2]}},
                {"lengths", QJsonArray {box.lengths[0], box.lengths[1], box.lengths[2]}}};
        }
        const QJsonObject expected = braintest::oracle(QStringLiteral("stats"), request);
        ASSERT_FALSE(expected.isEmpty());

        brainstats::Volume volume;
        volume.voxels = data.data();
        volume.dims[0] = nx;
        volume.dims[1] = ny;
        volume.dims[2] = nz;
        std::copy(spacing, spacing + 3, volume.spacing);
        std::copy(origin, origin + 3, volume.origin);
        const brainstats::Statistics got =
            brainstats::compute(volume, c.sampling, c.factor, c.withBox ? &box : nullptr);
        ASSERT_EQ(got.valid, expected["valid"].toBool());
        if (!got.valid)
            continue;
        EXPECT_EQ(got.t2, expected["t2"].toInt());
        EXPECT_EQ(got.t98, expected["t98"].toInt());
        EXPECT_EQ(got.t, expected["t"].toInt());
        EXPECT_EQ(got.tm, expected["tm"].toInt());
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(got.centre[a], expected["centre"].toArray()[a].toDouble(), 1e-9) << a;
        EXPECT_NEAR(got.radius, expected["radius"].toDouble(), 1e-9);
        if (c.constant) {
            // Width 0: everything in bin 0, so both percentiles are the value itself.
            EXPECT_EQ(got.t2, 77);
            EXPECT_EQ(got.t98, 77);
            EXPECT_EQ(got.tm, 77);
        }
    }
}

TEST(BrainStatistics, NoVoxelsGiveNoStatistics)
{
    brainstats::Volume none;
    EXPECT_FALSE(brainstats::compute(none, 2, 1.3, nullptr).valid);
    const std::vector<short> one(1, 5);
    brainstats::Volume single;
    single.voxels = one.data();
    single.dims[0] = single.dims[1] = single.dims[2] = 1;
    const brainstats::Statistics s = brainstats::compute(single, 0, 1.3, nullptr); // sampling 0 reads as 1
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.t2, 5);
    EXPECT_EQ(s.tm, 5);
    EXPECT_EQ(s.radius, 0);
}

// ---- neighbour tables ------------------------------------------------------------------------

TEST(DeformableSurface, NeighbourTablesOfLevelsOneToFour)
{
    for (int level = 1; level <= 4; ++level) {
        SCOPED_TRACE(level);
        DeformableObject sphere;
        sphere.generateIcosphere(25.f, level);
        const size_t count = size_t(10) * (size_t(1) << (2 * level)) + 2;
        ASSERT_EQ(sphere.getNumOfPoints(), count);
        EXPECT_EQ(sphere.getMaxNumOfNb(), 6);
        braintest::checkSphereTable(
            sphere.getNeighbourTable(), sphere.getData(), 9, sphere.getIndice(), sphere.getNumOfPrimitives(), count);
    }
}

TEST(DeformableSurface, TablesRefuseASeventhNeighbourAndCopyWithTheSphere)
{
    // A flat fan of seven around the origin: no table, as the table has six columns.
    std::vector<float> vertices(8 * 6, 0.f);
    std::vector<std::vector<uint32_t>> lists(8);
    for (uint32_t k = 1; k <= 7; ++k) {
        vertices[k * 6] = float(std::cos(k));
        vertices[k * 6 + 1] = float(std::sin(k));
        lists[0].push_back(k);
        lists[k] = {0};
    }
    vertices[5] = 1.f; // normal of the centre: +z
    std::vector<int32_t> table = {1, 2, 3};
    EXPECT_FALSE(neighbours::buildTable(vertices.data(), 8, 6, 3, lists, 6, table));
    EXPECT_TRUE(table.empty());
    lists[0].pop_back();
    ASSERT_TRUE(neighbours::buildTable(vertices.data(), 8, 6, 3, lists, 6, table));
    // The six kept around +z in increasing angle from the first (angles 1..6 rad, wrapped
    // into -pi..pi about neighbour 1): 5, 6, 1, 2, 3, 4.
    EXPECT_EQ(std::vector<int32_t>(table.begin(), table.begin() + 6), (std::vector<int32_t> {5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(table[6], 0);
    EXPECT_EQ(table[7], -1);

    // A clone carries the table; a refused sphere (radius 0) builds none; the brain model is
    // not cloned.
    DeformableObject sphere;
    sphere.generateIcosphere(10.f, 2);
    std::unique_ptr<PointSetObject> copy(sphere.clone());
    auto* deformable = qobject_cast<DeformableObject*>(copy.get());
    ASSERT_NE(deformable, nullptr);
    EXPECT_EQ(deformable->getNeighbourTable(), sphere.getNeighbourTable());
    EXPECT_STREQ(deformable->getType(), "Deformable");
    DeformableObject empty;
    empty.generateIcosphere(0.f, 3);
    EXPECT_EQ(empty.getNumOfPoints(), 0u);
    EXPECT_TRUE(empty.getNeighbourTable().empty());
    BETModel model;
    EXPECT_STREQ(model.getType(), "BET-Brain");
    EXPECT_EQ(model.clone(), nullptr);
}

// ---- the slice row fill -------------------------------------------------------------------

TEST(SliceRowFill, RowsRoundTheirEndsToTheNearestColumnAsNumpyFillsThem)
{
    // Polygons on a 12 x 10 grid whose vertices lie off the row lines and whose row ends fall
    // between voxel centres; numpy fills them by the row rule (ends rounded to the nearest
    // column). The half-open row line of the fill (0.001 of a row above the centre) changes
    // nothing on these shapes: the oracle reports how far they keep from rows and half columns.
    struct Case
    {
        const char* name;
        std::vector<std::vector<Eigen::Vector2d>> polygons;
        double spacing[2];
        double origin[2];
    };
    const std::vector<Case> cases = {
        {"slanted quadrilateral", {{{1.3, 1.2}, {9.7, 2.6}, {8.2, 8.4}, {2.6, 7.3}}}, {1, 1}, {0, 0}},
        {"concave U",
            {{{1.2, 1.2}, {9.8, 1.2}, {9.8, 8.7}, {7.3, 8.7}, {7.3, 4.1}, {3.6, 4.1}, {3.6, 8.7}, {1.2, 8.7}}}, {1, 1},
            {0, 0}},
        {"ring: two spans a row",
            {{{0.6, 0.7}, {10.4, 0.7}, {10.4, 8.6}, {0.6, 8.6}}, {{3.7, 3.2}, {7.2, 3.2}, {7.2, 5.8}, {3.7, 5.8}}},
            {1, 1}, {0, 0}},
        {"clamped at every side", {{{-3, -4.3}, {30, -4.3}, {30, 30.2}, {-3, 30.2}}}, {1, 1}, {0, 0}},
        {"scaled grid with an origin", {{{-2.05, 1.1}, {4.3, -0.4}, {3.35, 6.6}}}, {0.6, 0.8}, {-3, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slicefill::Grid grid;
        grid.dims[0] = 12;
        grid.dims[1] = 10;
        grid.dims[2] = 2;
        grid.spacing[0] = c.spacing[0];
        grid.spacing[1] = c.spacing[1];
        grid.origin[0] = c.origin[0];
        grid.origin[1] = c.origin[1];
        std::vector<Eigen::Vector3d> segments;
        QJsonArray polygons;
        for (const auto& poly : c.polygons) {
            QJsonArray points;
            for (size_t i = 0; i < poly.size(); ++i) {
                const Eigen::Vector2d& a = poly[i];
                const Eigen::Vector2d& b = poly[(i + 1) % poly.size()];
                segments.emplace_back(a.x(), a.y(), 1);
                segments.emplace_back(b.x(), b.y(), 1);
                points.append(QJsonArray {a.x(), a.y()});
            }
            polygons.append(points);
        }
        const QJsonObject answer = braintest::oracle(QStringLiteral("rows"),
            QJsonObject {{"dims", QJsonArray {12, 10}}, {"spacing", QJsonArray {c.spacing[0], c.spacing[1]}},
                {"origin", QJsonArray {c.origin[0], c.origin[1]}}, {"polygons", polygons}});
        ASSERT_FALSE(answer.isEmpty());
        EXPECT_GE(answer["rowGap"].toDouble(), 0.05) << "a vertex too near a row line";
        EXPECT_GE(answer["halfGap"].toDouble(), 0.02) << "a row end too near a half column";
        EXPECT_GT(answer["differing"].toInt(), 0) << "no row end where rounding matters";
        const QJsonArray expected = answer["labels"].toArray();
        ASSERT_EQ(expected.size(), 120);
        std::vector<short> labels(12 * 10 * 2, 0);
        slicefill::fillSlice(segments, grid, 1, 4, labels.data());
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(labels[size_t(120 + j * 12 + i)], expected[j * 12 + i].toInt() ? 4 : 0)
                    << "voxel " << i << "," << j;
                EXPECT_EQ(labels[size_t(j * 12 + i)], 0) << "other slice";
            }
    }
}

TEST(SliceRowFill, VerticesOnRowsCountOnceAndHalvesRoundAwayFromZero)
{
    // Hand-checked rows of a diamond with its vertices on rows. Row 5 runs through both side
    // vertices: each is counted once, by the edge that leaves it upwards (the row line lies
    // 0.001 of a row above the centres), so the row spans 2..8 instead of pairing each side
    // vertex with itself. The bottom apex gives one voxel, the top apex none.
    {
        slicefill::Grid grid;
        grid.dims[0] = 12;
        grid.dims[1] = 10;
        grid.dims[2] = 1;
        const std::vector<Eigen::Vector3d> diamond = {
            {5, 2, 0}, {8, 5, 0}, {8, 5, 0}, {5, 8, 0}, {5, 8, 0}, {2, 5, 0}, {2, 5, 0}, {5, 2, 0}};
        std::vector<short> labels(120, 0);
        slicefill::fillSlice(diamond, grid, 0, 1, labels.data());
        const std::map<int, std::pair<int, int>> rows = {
            {2, {5, 5}}, {3, {4, 6}}, {4, {3, 7}}, {5, {2, 8}}, {6, {3, 7}}, {7, {4, 6}}};
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 12; ++i) {
                const auto row = rows.find(j);
                const bool filled = row != rows.end() && i >= row->second.first && i <= row->second.second;
                EXPECT_EQ(labels[size_t(j * 12 + i)], filled ? 1 : 0) << i << "," << j;
            }
    }
    // Three crossings a row, at 1.5, 4.5 and 7.5: the first two bound the span, whose ends
    // round half away from zero to columns 2 and 5; the third is ignored. A segment's
    // duplicate, reversed, counts once.
    {
        slicefill::Grid grid;
        grid.dims[0] = 12;
        grid.dims[1] = 6;
        grid.dims[2] = 1;
        const std::vector<Eigen::Vector3d> bars = {{1.5, 0.5, 0}, {1.5, 3.5, 0}, {4.5, 0.5, 0}, {4.5, 3.5, 0},
            {7.5, 0.5, 0}, {7.5, 3.5, 0}, {4.5, 3.5, 0}, {4.5, 0.5, 0}};
        std::vector<short> labels(72, 0);
        slicefill::fillSlice(bars, grid, 0, 2, labels.data());
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(labels[size_t(j * 12 + i)], (j >= 1 && j <= 3 && i >= 2 && i <= 5) ? 2 : 0) << i << "," << j;
    }
    // Negative columns: a span from -0.5 (rounds to -1, clipped to 0) to -0.4 (rounds to 0)
    // fills column 0; one from -2.6 to -0.6 fills nothing.
    {
        slicefill::Grid grid;
        grid.dims[0] = 4;
        grid.dims[1] = 3;
        grid.dims[2] = 1;
        const std::vector<Eigen::Vector3d> spans = {{-0.5, 0.5, 0}, {-0.5, 1.5, 0}, {-0.4, 0.5, 0}, {-0.4, 1.5, 0},
            {-2.6, 1.5, 0}, {-2.6, 2.5, 0}, {-0.6, 1.5, 0}, {-0.6, 2.5, 0}};
        std::vector<short> labels(12, 0);
        slicefill::fillSlice(spans, grid, 0, 3, labels.data());
        const std::vector<short> expected = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(labels, expected);
    }
}

// ---- the CPU reference of the rule, on closed-form cases ---------------------------------

TEST(SurfaceRuleReference, FlatFanAndSamplesOutsideTheVolume)
{
    // Vertex 0 in a flat hexagon of unit radius (normal +z) in a uniform 48^3 volume that
    // holds the whole inward search (20 mm); the ring vertices have no neighbours and stay.
    std::vector<float> pos = {0, 0, 0}, nrm = {0, 0, 1};
    for (int k = 0; k < 6; ++k) {
        pos.insert(pos.end(), {float(std::cos(k * M_PI / 3)), float(std::sin(k * M_PI / 3)), 0.f});
        nrm.insert(nrm.end(), {0.f, 0.f, 1.f});
    }
    std::vector<int32_t> table(7 * 6, -1);
    for (int k = 0; k < 6; ++k)
        table[size_t(k)] = k + 1;
    std::vector<short> voxels(48 * 48 * 48, 150);
    surfaceref::Volume volume;
    volume.voxels = voxels.data();
    volume.dims[0] = volume.dims[1] = volume.dims[2] = 48;
    for (double& o : volume.origin)
        o = -23.5;
    surfaceref::Parameters p;
    p.t2 = 0;
    p.t98 = 0;
    p.t = 100;
    p.tm = 200;
    std::vector<float> outPos(21), outNrm(21);
    std::vector<unsigned char> ties(7);
    // Bright: Imin = 150, Imax = 150, t1 = 75, f3 = 1, l = 1: moves 0.05 outwards.
    surfaceref::step(volume, p, pos.data(), nrm.data(), table.data(), 7, outPos.data(), outNrm.data(), ties.data());
    EXPECT_NEAR(outPos[2], 0.05, 1e-7);
    EXPECT_NEAR(outPos[0], 0, 1e-7);
    EXPECT_NEAR(outNrm[2], 1, 1e-7);
    for (int v = 1; v < 7; ++v)
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(outPos[size_t(v * 3 + a)], pos[size_t(v * 3 + a)]);

    // Moved far away the volume reads 0 everywhere: Imin = max(t2, 0) = 0, Imax = t = 100,
    // t1 = 50, f3 = -1: moves 0.05 inwards.
    p.pos[0] = 1000;
    surfaceref::step(volume, p, pos.data(), nrm.data(), table.data(), 7, outPos.data(), outNrm.data(), ties.data());
    EXPECT_NEAR(outPos[2], -0.05, 1e-7);
    const double far[3] = {0, 0, 0};
    EXPECT_EQ(surfaceref::sample(volume, p, far, nullptr), 0);
    p.pos[0] = 0;
    const double inside[3] = {0.2, -0.3, 0.4}, edge[3] = {0.5, 0.7, 1.0}, beyond[3] = {24.1, 0, 0};
    EXPECT_EQ(surfaceref::sample(volume, p, inside, nullptr), 150);
    bool tie = false;
    EXPECT_EQ(surfaceref::sample(volume, p, edge, &tie), 150);
    EXPECT_TRUE(tie);
    EXPECT_EQ(surfaceref::sample(volume, p, beyond, nullptr), 0);
}

} // namespace
