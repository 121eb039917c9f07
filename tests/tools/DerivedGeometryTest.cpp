// Where derived volumes stand: sources written by nibabel (an oblique one, 20 degrees about z,
// and an axis-aligned RAS one), each tool's result saved as NIfTI (and one as DICOM) and
// checked by derived_geometry.py, which reads it back with nibabel or pydicom and places
// every voxel with numpy from the source's affine. Also the subtraction of two grids that
// differ only in direction, and crops of sources in three orientations.
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/DicomSeriesWriter.h"
#include "scene/io/MaskIO.h"
#include "scene/io/VolumeIO.h"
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
    // Saves `result` as NIfTI and queues its check.
    void save(VolumeObject* result, const std::string& label, const std::string& source, const std::string& mode,
        bool sameAffine)
    {
        ASSERT_TRUE(result) << label;
        const std::string path = file(label + ".nii");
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
    auto cropAndQueue = [&](VolumeObject* source, const std::string& name, const std::string& label, const auto& r) {
        const double* o = source->getOrigin();
        const double* s = source->getSpacing();
        double centre[3], edge[3];
        for (int a = 0; a < 3; ++a) {
            centre[a] = o[a] + s[a] * (r.lo[a] + r.hi[a]) / 2.0;
            edge[a] = s[a] * (r.hi[a] - r.lo[a]);
        }
        BBX box;
        box.setPos(centre, edge[0], edge[1], edge[2]);
        VolumeObject* crop = cropVolume(source, &box, scene.get());
        std::string mode = "crop";
        for (int v : r.start)
            mode += " " + std::to_string(v);
        for (int v : r.size)
            mode += " " + std::to_string(v);
        save(crop, label, name, mode, false);
        return crop;
    };
    for (const std::string kind : {"oblique", "ras", "sagittal"}) {
        SCOPED_TRACE(kind);
        VolumeObject* source = load(kind + ".nii");
        ASSERT_TRUE(source);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            std::string label = kind + "_crop_" + r.what;
            std::replace(label.begin(), label.end(), ' ', '_');
            cropAndQueue(source, kind + ".nii", label, r);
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

    // The same crop saved as DICOM.
    QString series;
    ASSERT_TRUE(writeDicomSeries(*cut, folder, &series));
    jobs.push_back({"dicom_crop", file("oblique.nii"), series.toStdString(), "crop 2 1 1 5 5 4", false});
    checkAll(0.01);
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
