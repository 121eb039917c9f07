// Where derived volumes stand: sources written by nibabel (an oblique one, 20 degrees about z,
// and an axis-aligned RAS one), each tool's result saved as NIfTI (and one as DICOM) and
// checked by derived_geometry.py, which reads it back with nibabel or pydicom and places
// every voxel with numpy from the source's affine. Also the subtraction of two grids that
// differ only in direction, and crops of sources in three orientations, which must also be
// drawn over the box they were cut by.
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/volume/MaskIO.h"
#include "scene/io/volume/VolumeIO.h"
#include "shell/MsgLogger.h"
#include "support/TestEnvironment.h"
#include "tools/processing/VolumeProcessing.h"
#include "tools/segmentation/ThresholdingTool.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"
#include "tools/volume/SubtractTool.h"

#include <itkImage.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using volumefilters::SmoothingSettings;

namespace {

const std::string kChecker = TARVEX_DERIVED_GEOMETRY;

std::string python(const std::string& arguments, std::string* output = nullptr)
{
    std::string text;
    const int status = tarvex::test::runCommand(
        std::string(tarvex::test::kDebianPython) + " " + kChecker + " " + arguments + " 2>&1", &text);
    if (output)
        *output = text;
    return status == 0 ? std::string() : "exit " + std::to_string(status) + ": " + text;
}

class DerivedGeometry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr);
        scene = std::make_unique<Scene>();
        folder = QDir::currentPath() + QStringLiteral("/derived");
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(python("make " + folder.toStdString()), "");
    }
    void TearDown() override { scene.reset(); }

    std::string file(const std::string& name) const { return folder.toStdString() + "/" + name; }

    // A fixture file read as the application reads it, added to the scene.
    VolumeObject* load(const std::string& name)
    {
        std::unique_ptr<VolumeObject> v = readVolumeFile(QString::fromStdString(file(name)));
        EXPECT_TRUE(v) << name;
        if (!v)
            return nullptr;
        v->setName(name.c_str());
        VolumeObject* raw = v.release();
        scene->addVolume(raw);
        return raw;
    }

    struct Job
    {
        std::string label, source, result, mode;
        bool sameAffine;
    };
    // Saves `result` as NIfTI (compressed with the extension ".nii.gz") and queues its check.
    void save(VolumeObject* result, const std::string& label, const std::string& source, const std::string& mode,
        bool sameAffine, const std::string& extension = ".nii")
    {
        ASSERT_TRUE(result) << label;
        const std::string path = file(label + extension);
        ASSERT_TRUE(writeVolumeNifti(*result, QString::fromStdString(path))) << label;
        jobs.push_back({label, file(source), path, mode, sameAffine});
    }
    // Runs the queued checks: every voxel where the numpy reference puts it (1 um for NIfTI's
    // single-precision affine), with the expected value.
    void checkAll(double toleranceMm = 1e-3)
    {
        const std::string list = file("jobs.txt");
        {
            QFile out(QString::fromStdString(list));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QTextStream s(&out);
            for (const Job& j : jobs)
                s << QString::fromStdString(j.label + " " + j.source + " " + j.result + " " + j.mode) << "\n";
        }
        std::string text;
        ASSERT_EQ(python("check " + list, &text), "");
        std::map<std::string, QJsonObject> reports;
        for (const QByteArray& line : QByteArray::fromStdString(text).split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            reports[o.value("label").toString().toStdString()] = o;
        }
        for (const Job& j : jobs) {
            SCOPED_TRACE(j.label);
            ASSERT_TRUE(reports.count(j.label)) << text;
            const QJsonObject& r = reports[j.label];
            ASSERT_TRUE(r.value("shape").toBool());
            EXPECT_LT(r.value("error_mm").toDouble(), toleranceMm);
            EXPECT_EQ(r.value("wrong_values").toInt(), 0);
            if (j.sameAffine) {
                EXPECT_LT(r.value("affine").toDouble(1e9), 1e-5);
            }
        }
        jobs.clear();
    }

    std::unique_ptr<Scene> scene;
    QString folder;
    std::vector<Job> jobs;
};

// The views draw voxel n of a volume axis-aligned at origin + spacing * n. Every voxel k of
// `crop` must be drawn where the source's voxel start + k is drawn, found there by a pick
// (xyz2ijkv) with the source's value, and the crop's box must be the one of those voxels.
void expectDrawnOver(VolumeObject* source, VolumeObject* crop, const int* start)
{
    ASSERT_TRUE(source && crop && crop->getImage());
    const double* so = source->getOrigin();
    const double* ss = source->getSpacing();
    const unsigned* d = crop->getDims();
    double worst = 0;
    int misplaced = 0, wrongValues = 0;
    for (int k = 0; k < int(d[2]); ++k)
        for (int j = 0; j < int(d[1]); ++j)
            for (int i = 0; i < int(d[0]); ++i) {
                const int n[3] = {i, j, k};
                double expected[3];
                for (int a = 0; a < 3; ++a) {
                    expected[a] = so[a] + ss[a] * (start[a] + n[a]);
                    const double drawn = crop->getOrigin()[a] + crop->getSpacing()[a] * n[a];
                    worst = std::max(worst, std::abs(drawn - expected[a]));
                }
                int at[3], value = 0, sourceAt[3], sourceValue = 0;
                if (crop->xyz2ijkv(expected, at, value) != 0 || at[0] != i || at[1] != j || at[2] != k)
                    ++misplaced;
                if (source->xyz2ijkv(expected, sourceAt, sourceValue) != 0 || value != sourceValue)
                    ++wrongValues;
            }
    EXPECT_LT(worst, 1e-9);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(wrongValues, 0);
    // Corners 0 and 7: the outer faces of the first and the last voxel.
    const double* box = crop->getBBX();
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(box[a], so[a] + ss[a] * (start[a] - 0.5), 1e-9) << "axis " << a;
        EXPECT_NEAR(box[21 + a], so[a] + ss[a] * (start[a] + d[a] - 0.5), 1e-9) << "axis " << a;
    }
}

// A box over the source's voxels lo..hi (by index, maybe outside the volume), drawn in the
// scene as the data manager's crop takes it.
void boxOverVoxels(VolumeObject* source, const int* lo, const int* hi, BBX& box)
{
    const double* o = source->getOrigin();
    const double* s = source->getSpacing();
    double centre[3], edge[3];
    for (int a = 0; a < 3; ++a) {
        centre[a] = o[a] + s[a] * (lo[a] + hi[a]) / 2.0;
        edge[a] = s[a] * (hi[a] - lo[a]);
    }
    box.setPos(centre, edge[0], edge[1], edge[2]);
}

std::string cropMode(const int* start, const unsigned* size)
{
    std::string mode = "crop";
    for (int a = 0; a < 3; ++a)
        mode += " " + std::to_string(start[a]);
    for (int a = 0; a < 3; ++a)
        mode += " " + std::to_string(size[a]);
    return mode;
}

} // namespace

TEST_F(DerivedGeometry, EveryVolumeToolSavesItsResultWhereTheSourceStands)
{
    for (const std::string kind : {"oblique", "ras"}) {
        SCOPED_TRACE(kind);
        const std::string ramp = kind + ".nii", other = kind + "_other.nii", peak = kind + "_peak.nii";
        VolumeObject* source = load(ramp);
        VolumeObject* twin = load(other);
        VolumeObject* bright = load(peak);
        ASSERT_TRUE(source && twin && bright);

        for (int axis = 0; axis < 3; ++axis) {
            const std::string a = std::to_string(axis);
            VolumeObject* once = FlipTool::flip(source, axis, scene.get());
            save(once, kind + "_flip" + a, ramp, "flip " + a, false);
            save(FlipTool::flip(once, axis, scene.get()), kind + "_flip_twice" + a, ramp, "same", true);
        }
        const std::array<int, 3> orders[] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
        for (const auto& o : orders) {
            const std::string order = std::to_string(o[0]) + " " + std::to_string(o[1]) + " " + std::to_string(o[2]);
            const bool identity = o[0] == 0 && o[1] == 1 && o[2] == 2;
            save(PermutationTool::permute(source, o, scene.get()),
                kind + "_permute" + std::to_string(o[0]) + std::to_string(o[1]) + std::to_string(o[2]), ramp,
                "permute " + order, identity);
        }
        save(SubtractTool::subtract(source, twin, scene.get()), kind + "_subtract", ramp, "minus " + file(other), true);
        const struct
        {
            const char* name;
            SmoothingSettings::Method method;
        } methods[] = {
            {"gaussian", SmoothingSettings::Method::RecursiveGaussian},
            {"gradient_diffusion", SmoothingSettings::Method::GradientDiffusion},
            {"curvature_diffusion", SmoothingSettings::Method::CurvatureDiffusion},
        };
        for (const auto& m : methods) {
            SmoothingSettings s;
            s.method = m.method;
            save(SmoothingTool::smooth(bright, s, scene.get()), kind + "_smooth_" + m.name, peak, "peak", true);
        }
    }
    checkAll();
}

TEST_F(DerivedGeometry, ProcessingResultsAndMasksStandWhereTheSourceStands)
{
    VolumeObject* source = load("oblique.nii");
    VolumeObject* bright = load("oblique_peak.nii");
    ASSERT_TRUE(source && bright);

    // Applying a volume that is non-zero everywhere as a mask keeps every voxel.
    save(applyMask(source, bright, scene.get()), "apply_mask", "oblique.nii", "same", true);
    save(smoothingVolume(bright, scene.get()), "smoothing_volume", "oblique_peak.nii", "peak", true);

    // A thresholding mask is saved with its volume's geometry: the one voxel above 2000 is the
    // source's bright voxel.
    std::vector<VolumeObject*> unused;
    VolumeMask* mask = ThresholdingTool::thresholding(bright, unused, 2000, 4000);
    ASSERT_TRUE(mask);
    const std::string maskPath = file("threshold_mask.nii");
    ASSERT_TRUE(writeMaskNifti(*mask, QString::fromStdString(maskPath)));
    jobs.push_back({"threshold_mask", file("oblique_peak.nii"), maskPath, "peak", true});
    checkAll();
}

TEST_F(DerivedGeometry, ACropStandsWhereItsVoxelsStoodInTheSource)
{
    // Boxes by voxel index, drawn in the scene as the data manager's crop takes them; the
    // fixtures are 9 x 7 x 6 voxels.
    const struct
    {
        const char* what;
        int lo[3], hi[3];      // the box's first and last voxel, maybe outside the volume
        int start[3], size[3]; // what the crop keeps
    } rows[] = {
        {"inside", {2, 1, 1}, {6, 5, 4}, {2, 1, 1}, {5, 5, 4}},
        {"before the first voxel", {-3, -2, -5}, {2, 2, 1}, {0, 0, 0}, {3, 3, 2}},
        {"past the far corner", {4, 3, 2}, {20, 20, 20}, {4, 3, 2}, {5, 4, 4}},
        {"one voxel", {8, 0, 5}, {8, 0, 5}, {8, 0, 5}, {1, 1, 1}},
    };
    // Drawn over its box in the views, saved (NIfTI, compressed for one source) at the patient
    // positions of its voxels.
    auto cropAndQueue = [&](VolumeObject* source, const std::string& name, const std::string& label, const auto& r,
                            const std::string& extension = ".nii") -> VolumeObject* {
        BBX box;
        boxOverVoxels(source, r.lo, r.hi, box);
        VolumeObject* crop = cropVolume(source, &box, scene.get());
        EXPECT_TRUE(crop);
        if (!crop)
            return nullptr;
        const unsigned size[3] = {unsigned(r.size[0]), unsigned(r.size[1]), unsigned(r.size[2])};
        EXPECT_EQ(std::vector<unsigned>(crop->getDims(), crop->getDims() + 3), std::vector<unsigned>(size, size + 3));
        expectDrawnOver(source, crop, r.start);
        save(crop, label, name, cropMode(r.start, size), false, extension);
        return crop;
    };
    for (const std::string kind : {"oblique", "ras", "sagittal"}) {
        SCOPED_TRACE(kind);
        VolumeObject* source = load(kind + ".nii");
        ASSERT_TRUE(source);
        if (kind == "ras") {
            // nibabel's RAS is the image library's diag(-1, -1, 1): the crop's scene and patient
            // positions part along x and y.
            DirectionMatrix ras;
            ras.SetIdentity();
            ras(0, 0) = ras(1, 1) = -1;
            ASSERT_EQ(source->getDirections(), ras);
        }
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            std::string label = kind + "_crop_" + r.what;
            std::replace(label.begin(), label.end(), ' ', '_');
            VolumeObject* crop = cropAndQueue(source, kind + ".nii", label, r, kind == "ras" ? ".nii.gz" : ".nii");
            ASSERT_TRUE(crop);
            if (std::string(r.what) != "inside")
                continue;
            // A mask of the crop: thresholded on the crop, saved, set exactly over the source's
            // voxels of the ramp's values 150..350.
            std::vector<VolumeObject*> unused;
            VolumeMask* mask = ThresholdingTool::thresholding(crop, unused, 150, 350);
            ASSERT_TRUE(mask);
            const std::string maskPath = file(label + "_mask.nii.gz");
            ASSERT_TRUE(writeMaskNifti(*mask, QString::fromStdString(maskPath)));
            jobs.push_back({label + "_mask", file(kind + ".nii"), maskPath, "labels 150 350", false});
            // A crop of the crop, by the crop's own voxel indices 1..3, 1..2, 1..2: drawn and
            // saved where the source's voxels 3..5, 2..3, 2..3 are.
            const struct
            {
                int lo[3], hi[3], start[3], size[3];
            } inner = {{1, 1, 1}, {3, 2, 2}, {3, 2, 2}, {3, 2, 2}};
            BBX box;
            boxOverVoxels(crop, inner.lo, inner.hi, box);
            VolumeObject* again = cropVolume(crop, &box, scene.get());
            ASSERT_TRUE(again);
            expectDrawnOver(source, again, inner.start);
            const unsigned size[3] = {3, 2, 2};
            save(again, label + "_again", kind + ".nii", cropMode(inner.start, size), false);
        }
    }
    // A source with a gradient takes the other way through the crop.
    const bool gradientBefore = VolumeObject::isCalGradInCPU;
    VolumeObject::calGradInCpuOnOff(true);
    VolumeObject* withGradient = load("oblique.nii");
    VolumeObject::calGradInCpuOnOff(gradientBefore);
    ASSERT_TRUE(withGradient && withGradient->getGrad());
    VolumeObject* cut = cropAndQueue(withGradient, "oblique.nii", "oblique_crop_with_gradient", rows[0]);
    ASSERT_TRUE(cut && cut->getGrad());
    EXPECT_EQ(cut->getDirections(), withGradient->getDirections());
    checkAll();

    // The same crop saved as DICOM, and one of the RAS source: Image Position (Patient) of every
    // slice at the patient position of its first voxel.
    QString series;
    ASSERT_TRUE(writeDicomSeries(*cut, folder, &series));
    jobs.push_back({"dicom_crop", file("oblique.nii"), series.toStdString(), "crop 2 1 1 5 5 4", false});
    VolumeObject* ras = load("ras.nii");
    ASSERT_TRUE(ras);
    BBX box;
    boxOverVoxels(ras, rows[0].lo, rows[0].hi, box);
    VolumeObject* rasCut = cropVolume(ras, &box, scene.get());
    ASSERT_TRUE(rasCut);
    rasCut->setName("ras_crop_dicom");
    ASSERT_TRUE(writeDicomSeries(*rasCut, folder, &series));
    jobs.push_back({"dicom_ras_crop", file("ras.nii"), series.toStdString(), "crop 2 1 1 5 5 4", false});
    checkAll(0.01);
}

TEST_F(DerivedGeometry, ResultsOfACropStandOverTheCropAndAreSavedWhereItsVoxelsStood)
{
    const int lo[3] = {2, 1, 1}, hi[3] = {6, 5, 4};
    const std::string region = "crop 2 1 1 5 5 4";
    for (const std::string kind : {"oblique", "ras", "las"}) {
        SCOPED_TRACE(kind);
        VolumeObject* source = load(kind + ".nii");
        ASSERT_TRUE(source);
        BBX box;
        boxOverVoxels(source, lo, hi, box);
        VolumeObject* crop = cropVolume(source, &box, scene.get());
        ASSERT_TRUE(crop);
        // Results that keep the crop's voxels in place are drawn over it: the crop is non-zero
        // everywhere, so masking it by itself keeps every voxel; a flip done twice comes back.
        VolumeObject* masked = applyMask(crop, crop, scene.get());
        VolumeObject* flipped = FlipTool::flip(FlipTool::flip(crop, 1, scene.get()), 1, scene.get());
        for (VolumeObject* result : {masked, flipped}) {
            ASSERT_TRUE(result);
            expectDrawnOver(source, result, lo);
        }
        save(masked, kind + "_crop_masked", kind + ".nii", region, false);
        save(flipped, kind + "_crop_flipped_twice", kind + ".nii", region, false);
        // And the crop itself by the two affines alone.
        save(crop, kind + "_crop_placed", kind + ".nii", "placed", false);
    }
    checkAll();
}

namespace {

using Voxel = std::array<int, 3>;

// The source voxel that voxel m of a tool's result holds; x < 0 for none.
using SourceOf = std::function<Voxel(const VolumeObject& result, const Voxel& m)>;

// The ramp fixtures hold i + 10 j + 100 k at voxel (i, j, k): a value names its source voxel
// (after any tool that moves voxels without changing them).
Voxel rampVoxel(const VolumeObject& result, const Voxel& m)
{
    const int value = result.getImage()->GetBufferPointer()[result.ind2Offset(m.data())];
    if (value < 0)
        return {-1, 0, 0};
    return {value % 10, value / 10 % 10, value / 100};
}

// For a tool that keeps every voxel at its index: the result's voxel m holds the source's voxel
// `first` + m.
SourceOf inPlace(const int* first)
{
    const Voxel f = {first[0], first[1], first[2]};
    return [f](const VolumeObject&, const Voxel& m) { return Voxel {f[0] + m[0], f[1] + m[1], f[2] + m[2]}; };
}

// The views draw voxel m of a volume axis-aligned at origin + spacing * m. Every voxel of
// `onCrop` (a tool's result on a crop) must be drawn where `onWhole` (the same tool's result on
// the whole source) draws the voxel holding the same source voxel, and a pick there must find
// that voxel of `onWhole`.
void expectDrawnAsOnTheWhole(
    const VolumeObject& onWhole, const SourceOf& wholeSource, const VolumeObject& onCrop, const SourceOf& cropSource)
{
    std::map<Voxel, Voxel> where; // source voxel -> voxel of onWhole
    const unsigned* dw = onWhole.getDims();
    for (int k = 0; k < int(dw[2]); ++k)
        for (int j = 0; j < int(dw[1]); ++j)
            for (int i = 0; i < int(dw[0]); ++i) {
                const Voxel n = wholeSource(onWhole, {i, j, k});
                if (n[0] >= 0)
                    where[n] = {i, j, k};
            }
    const unsigned* dc = onCrop.getDims();
    double worst = 0;
    int unmatched = 0, misplaced = 0;
    for (int k = 0; k < int(dc[2]); ++k)
        for (int j = 0; j < int(dc[1]); ++j)
            for (int i = 0; i < int(dc[0]); ++i) {
                const Voxel m = {i, j, k};
                const auto found = where.find(cropSource(onCrop, m));
                if (found == where.end()) {
                    ++unmatched;
                    continue;
                }
                double drawn[3];
                for (int a = 0; a < 3; ++a) {
                    drawn[a] = onCrop.getOrigin()[a] + onCrop.getSpacing()[a] * m[a];
                    const double there = onWhole.getOrigin()[a] + onWhole.getSpacing()[a] * found->second[a];
                    worst = std::max(worst, std::abs(drawn[a] - there));
                }
                int at[3], value = 0;
                if (onWhole.xyz2ijkv(drawn, at, value) != 0 || Voxel {at[0], at[1], at[2]} != found->second)
                    ++misplaced;
            }
    EXPECT_EQ(unmatched, 0);
    EXPECT_LT(worst, 1e-9);
    EXPECT_EQ(misplaced, 0);
}

} // namespace

// Off-centre crops of a RAS source (the image library's direction diag(-1, -1, 1)), a LAS one
// (diag(1, -1, 1)) and an oblique one: every tool on the crop draws each voxel where the same
// tool on the whole source draws it, and saves it where that tool saves it. The saved files are
// compared by nibabel: each voxel of the crop's result at the patient position of the whole
// result's voxel with its value (only the position after a smoothing, which differs at the
// crop's faces), and the whole results against the source.
TEST_F(DerivedGeometry, EveryToolOnACropDrawsAndSavesEachVoxelWhereTheToolOnTheWholeSourceDoes)
{
    // Neither box lies in the middle of the 9 x 7 x 6 fixtures along any axis, where a flip of
    // the crop and of the source would turn about the same centre; 4 voxels an axis, the
    // fewest the recursive Gaussian takes.
    const struct
    {
        const char* what;
        int lo[3], hi[3];
    } boxes[] = {
        {"near", {1, 2, 0}, {4, 5, 3}},
        {"far", {5, 0, 2}, {8, 3, 5}},
    };
    struct Tool
    {
        std::string name;
        std::function<VolumeObject*(VolumeObject* volume, VolumeObject* twin)> run;
        std::string wholeMode; // the whole result checked against the source (empty: not)
        bool keepsValues;      // else the voxels keep their indices and the values change
    };
    std::vector<Tool> tools;
    for (int axis = 0; axis < 3; ++axis) {
        tools.push_back({"flip" + std::to_string(axis),
            [this, axis](VolumeObject* v, VolumeObject*) { return FlipTool::flip(v, axis, scene.get()); },
            "flip " + std::to_string(axis), true});
    }
    std::array<int, 3> order = {0, 1, 2};
    do {
        const std::string digits = std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
        tools.push_back({"permute" + digits,
            [this, order](VolumeObject* v, VolumeObject*) { return PermutationTool::permute(v, order, scene.get()); },
            "permute " + std::to_string(order[0]) + " " + std::to_string(order[1]) + " " + std::to_string(order[2]),
            true});
    } while (std::next_permutation(order.begin(), order.end()));
    // A result of a result: the second tool must find the first one's whole.
    tools.push_back({"flip0_permute120",
        [this](VolumeObject* v, VolumeObject*) {
            return PermutationTool::permute(FlipTool::flip(v, 0, scene.get()), {1, 2, 0}, scene.get());
        },
        "", true});
    tools.push_back(
        {"reorient", [this](VolumeObject* v, VolumeObject*) { return reorient(v, scene.get()); }, "placed", true});
    tools.push_back(
        {"masked", [this](VolumeObject* v, VolumeObject*) { return applyMask(v, v, scene.get()); }, "positions", true});
    tools.push_back({"smooth",
        [this](VolumeObject* v, VolumeObject*) {
            SmoothingSettings s;
            s.method = SmoothingSettings::Method::RecursiveGaussian;
            return SmoothingTool::smooth(v, s, scene.get());
        },
        "positions", false});
    tools.push_back({"subtract",
        [this](VolumeObject* v, VolumeObject* twin) { return SubtractTool::subtract(v, twin, scene.get()); },
        "positions", false});

    for (const std::string kind : {"ras", "las", "oblique"}) {
        SCOPED_TRACE(kind);
        VolumeObject* source = load(kind + ".nii");
        VolumeObject* twin = load(kind + "_other.nii");
        ASSERT_TRUE(source && twin);
        if (kind != "oblique") {
            // nibabel's RAS is the image library's diag(-1, -1, 1), its LAS diag(1, -1, 1).
            DirectionMatrix expected;
            expected.SetIdentity();
            expected(0, 0) = kind == "ras" ? -1 : 1;
            expected(1, 1) = -1;
            ASSERT_EQ(source->getDirections(), expected);
        }
        const int origin[3] = {0, 0, 0};
        for (const Tool& tool : tools) {
            SCOPED_TRACE(tool.name);
            VolumeObject* onWhole = tool.run(source, twin);
            ASSERT_TRUE(onWhole);
            const std::string whole = kind + "_" + tool.name + "_whole";
            if (tool.wholeMode.empty())
                ASSERT_TRUE(writeVolumeNifti(*onWhole, QString::fromStdString(file(whole + ".nii"))));
            else
                save(onWhole, whole, kind + ".nii", tool.wholeMode, false);
            const SourceOf wholeSource = tool.keepsValues ? SourceOf(rampVoxel) : inPlace(origin);
            for (const auto& b : boxes) {
                SCOPED_TRACE(b.what);
                BBX box;
                boxOverVoxels(source, b.lo, b.hi, box);
                VolumeObject* crop = cropVolume(source, &box, scene.get());
                VolumeObject* twinCrop = cropVolume(twin, &box, scene.get());
                ASSERT_TRUE(crop && twinCrop);
                VolumeObject* onCrop = tool.run(crop, twinCrop);
                ASSERT_TRUE(onCrop);
                expectDrawnAsOnTheWhole(
                    *onWhole, wholeSource, *onCrop, tool.keepsValues ? SourceOf(rampVoxel) : inPlace(b.lo));
                const std::string label = kind + "_" + tool.name + "_" + b.what;
                save(onCrop, label, whole + ".nii",
                    tool.keepsValues || tool.name == "subtract" ? "placed" : "positions", false);
            }
        }
    }
    checkAll();
}

TEST_F(DerivedGeometry, AFlippedObliqueVolumeSavedAsDicomStandsMirrored)
{
    VolumeObject* source = load("oblique.nii");
    ASSERT_TRUE(source);
    VolumeObject* flipped = FlipTool::flip(source, 0, scene.get());
    ASSERT_TRUE(flipped);
    QString series;
    ASSERT_TRUE(writeDicomSeries(*flipped, folder, &series));
    jobs.push_back({"dicom_flip0", file("oblique.nii"), series.toStdString(), "flip 0", false});
    // The series stores its numbers with six significant digits.
    checkAll(0.01);
}

TEST_F(DerivedGeometry, SubtractionRefusesAnotherDirectionWithOneLine)
{
    VolumeObject* a = load("oblique.nii");
    VolumeObject* b = load("oblique_other.nii");
    ASSERT_TRUE(a && b);
    const DirectionMatrix d = a->getDirections();
    const struct
    {
        const char* what;
        double turn; // radians about z added to b's direction
        bool refused;
    } rows[] = {
        {"the same direction", 0, false},
        {"within the tolerance", 1e-9, false},
        {"a tenth of a degree apart", M_PI / 1800, true},
        {"ten degrees apart", M_PI / 18, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DirectionMatrix turn;
        turn.SetIdentity();
        turn(0, 0) = turn(1, 1) = std::cos(r.turn);
        turn(0, 1) = -std::sin(r.turn);
        turn(1, 0) = std::sin(r.turn);
        b->setDirections(turn * d);
        const size_t before = scene->getVolumeCollection().size();
        const uint32_t lines = tarvex::log::lineCount();
        VolumeObject* out = SubtractTool::subtract(a, b, scene.get());
        EXPECT_EQ(out == nullptr, r.refused);
        EXPECT_EQ(scene->getVolumeCollection().size(), before + (r.refused ? 0 : 1));
        EXPECT_EQ(tarvex::log::lineCount(), lines + (r.refused ? 1 : 0));
        if (r.refused) {
            EXPECT_NE(tarvex::test::lastLogLine().find("differ in direction"), std::string::npos)
                << tarvex::test::lastLogLine();
        }
    }
}
