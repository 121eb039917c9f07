// The master's GPU copies read back from the GL objects: point-set buffers and their ranged
// updates, the mask texture and its edits, the transfer-function and label colour tables,
// the compute gradient pass against a processor Sobel reference, the processor gradient's
// texels against the driver's own conversion, and the textures made ahead for voxels on their
// way: on the staging thread in the load path's order, two at once, with the views closed
// under a job, in the graphics card's gradient mode (none) and without a shared context.
#include "GLContextWndTestFixture.h"

#include "scene/images/VolumeMask.h"
#include "scene/pointsets/PointCloudObject.h"
#include "views/LabelColors.h"
#include "views/gl/GpuCopies.h"
#include "views/gl/GradientPlace.h"
#include "views/gl/GradientUpload.h"
#include "views/gl/SharedContextWorker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOpenGLFramebufferObject>

#include <itkIndex.h>
#include <vtkColorTransferFunction.h>
#include <vtkPiecewiseFunction.h>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

using namespace glviewstest;

namespace {

std::vector<unsigned char> readBuffer(GL45* f, GLuint id, GLsizeiptr bytes)
{
    std::vector<unsigned char> out(size_t(bytes), 0);
    f->glGetNamedBufferSubData(id, 0, bytes, out.data());
    return out;
}

std::vector<short> readShortTexture(GL45* f, GLuint tex, size_t voxels)
{
    std::vector<short> out(voxels, 0);
    f->glBindTexture(GL_TEXTURE_3D, tex);
    f->glGetTexImage(GL_TEXTURE_3D, 0, GL_RED_INTEGER, GL_SHORT, out.data());
    f->glBindTexture(GL_TEXTURE_3D, 0);
    return out;
}

} // namespace

// Each case: a refresh signal and the byte range of the vertex buffer it must rewrite; the
// rest keeps a sentinel written over the whole buffer beforehand.
TEST_F(ViewsFixture, RangedVertexUpdatesRewriteOnlyTheirRange)
{
    auto* cloud = new PointCloudObject;
    std::vector<double> xyz;
    for (int i = 0; i < 10; ++i)
        xyz.insert(xyz.end(), {double(i), 2.0 * i, -double(i)});
    cloud->setPointCloud(xyz);
    scene->addPolyData(cloud, false);
    const GLuint vbo = views->refs[0]->getBufferId(cloud, 0);
    ASSERT_NE(vbo, 0u);
    const unsigned bytes = cloud->getDataSizeInBytes();
    const unsigned stride = unsigned(cloud->getStrideInBytes());
    ASSERT_GE(bytes, 10 * stride);
    ASSERT_GT(stride, 0u);
    GL45* f = gl();
    ASSERT_NE(f, nullptr);
    GLint64 gpuBytes = 0;
    f->glGetNamedBufferParameteri64v(vbo, GL_BUFFER_SIZE, &gpuBytes);
    ASSERT_EQ(gpuBytes, GLint64(bytes));
    const auto cpu = [&] { return reinterpret_cast<const unsigned char*>(cloud->getData()); };

    struct Case
    {
        unsigned start, size, from, to;
    };
    const Case cases[] = {
        {0, 0, 0, bytes},                   // whole array
        {3 * stride, 0, 3 * stride, bytes}, // from start to the end
        {2 * stride, stride, 2 * stride, 3 * stride},
        {bytes - 4, 64, bytes - 4, bytes}, // clamped at the end of the array
        {bytes + 16, 8, 0, 0},             // past the end: nothing
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> sentinel(bytes, 0xAB);
        f->glNamedBufferSubData(vbo, 0, bytes, sentinel.data());
        views->master->doneCurrent();
        emit cloud->polyDataUpdated(1, c.start, c.size);
        f = gl();
        const auto gpu = readBuffer(f, vbo, bytes);
        for (unsigned b = 0; b < bytes; ++b) {
            const unsigned char expected = (b >= c.from && b < c.to) ? cpu()[b] : 0xAB;
            ASSERT_EQ(gpu[b], expected) << "case start " << c.start << " size " << c.size << " byte " << b;
        }
    }
    // A moved point sends its own vertex only.
    std::vector<unsigned char> sentinel(bytes, 0xAB);
    f->glNamedBufferSubData(vbo, 0, bytes, sentinel.data());
    views->master->doneCurrent();
    double p[3] = {7, 8, 9};
    cloud->updatePoint(4, p);
    f = gl();
    const auto gpu = readBuffer(f, vbo, bytes);
    for (unsigned b = 0; b < bytes; ++b)
        ASSERT_EQ(gpu[b], (b >= 4 * stride && b < 5 * stride) ? cpu()[b] : 0xAB) << b;
    views->master->doneCurrent();
}

TEST_F(ViewsFixture, WholeRefreshReuploadsGrownArrays)
{
    auto* cloud = new PointCloudObject;
    cloud->setPointCloud({1, 2, 3});
    scene->addPolyData(cloud, false);
    const unsigned initialBytes = cloud->getDataSizeInBytes();
    for (int i = 0; i < 40; ++i) // growth sends polyDataModified(1)
        cloud->addPoint(i, i, i);
    GL45* f = gl();
    const GLuint vbo = views->master->getBufferId(cloud, 0);
    GLint64 gpuBytes = 0;
    f->glGetNamedBufferParameteri64v(vbo, GL_BUFFER_SIZE, &gpuBytes);
    ASSERT_GT(cloud->getDataSizeInBytes(), initialBytes);
    ASSERT_EQ(gpuBytes, GLint64(cloud->getDataSizeInBytes()));
    const auto gpu = readBuffer(f, vbo, gpuBytes);
    EXPECT_EQ(0, std::memcmp(gpu.data(), cloud->getData(), size_t(gpuBytes)));
    views->master->doneCurrent();
    scene->deletePolyData(cloud);
    EXPECT_EQ(views->master->getBufferId(cloud, 0), 0u);
}

TEST_F(ViewsFixture, MaskTextureHoldsTheMaskAndEditsUploadOnlyTheirBox)
{
    VolumeObject* v = makeVolume(12, 10, 6, [](int, int, int) { return short(0); });
    scene->addVolume(v);
    auto* m = new VolumeMask;
    v->addMask(m);
    m->addVoxels({VoxelIndex {{1, 2, 3}}}, 4);
    const GLuint tex = views->refs[2]->getMaskTex();
    ASSERT_NE(tex, 0u);
    const size_t n = 12 * 10 * 6;
    GL45* f = gl();
    auto gpu = readShortTexture(f, tex, n);
    const short* cpuMask = m->getMaskImage()->GetBufferPointer();
    EXPECT_TRUE(std::equal(gpu.begin(), gpu.end(), cpuMask));

    const short sentinel = 77;
    f->glClearTexImage(tex, 0, GL_RED_INTEGER, GL_SHORT, &sentinel);
    views->master->doneCurrent();
    m->addVoxels({VoxelIndex {{5, 6, 2}}, VoxelIndex {{6, 7, 2}}}, 9);
    f = gl();
    gpu = readShortTexture(f, tex, n);
    views->master->doneCurrent();
    for (int k = 0; k < 6; ++k)
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 12; ++i) {
                const size_t o = size_t((k * 10 + j) * 12 + i);
                const bool inBox = i >= 5 && i <= 6 && j >= 6 && j <= 7 && k == 2;
                ASSERT_EQ(gpu[o], inBox ? cpuMask[o] : sentinel) << i << " " << j << " " << k;
            }
}

TEST_F(ViewsFixture, TransferFunctionTableEqualsTheVolumeFunctions)
{
    VolumeObject* v = makeVolume(4, 4, 4, [](int i, int, int) { return short(i); });
    v->getCtf()->RemoveAllPoints();
    v->getCtf()->AddRGBPoint(-1000, 0.0, 0.2, 1.0);
    v->getCtf()->AddRGBPoint(500, 1.0, 0.5, 0.0);
    v->getOtf()->RemoveAllPoints();
    v->getOtf()->AddPoint(-200, 0.0);
    v->getOtf()->AddPoint(1200, 0.8);
    scene->addVolume(v);
    GL45* f = gl();
    const GLuint buf = views->refs[1]->getColorTableBuffer();
    std::vector<float> table(6001 * 4);
    f->glGetNamedBufferSubData(buf, 0, GLsizeiptr(table.size() * sizeof(float)), table.data());
    views->master->doneCurrent();
    for (int x : {-3000, -1000, -250, 0, 137, 500, 1199, 3000}) {
        double rgb[3];
        v->getCtf()->GetColor(x, rgb);
        const float* e = &table[size_t(x + 3000) * 4];
        EXPECT_FLOAT_EQ(e[0], float(rgb[0])) << x;
        EXPECT_FLOAT_EQ(e[1], float(rgb[1])) << x;
        EXPECT_FLOAT_EQ(e[2], float(rgb[2])) << x;
        EXPECT_FLOAT_EQ(e[3], float(v->getOtf()->GetValue(x))) << x;
    }
    // An edit of the function reaches the table.
    v->getOtf()->AddPoint(0, 1.0);
    emit v->renderingSettingChanged();
    f = gl();
    f->glGetNamedBufferSubData(buf, 0, GLsizeiptr(table.size() * sizeof(float)), table.data());
    views->master->doneCurrent();
    EXPECT_FLOAT_EQ(table[3000 * 4 + 3], 1.0f);
}

// HSV to RGB by hand (h in degrees, s and v in 0..1).
static void hsv(double h, double s, double v, float* rgb)
{
    const double c = v * s;
    const double hp = h / 60.0;
    const double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (hp < 1) {
        r = c;
        g = x;
    } else if (hp < 2) {
        r = x;
        g = c;
    } else if (hp < 3) {
        g = c;
        b = x;
    } else if (hp < 4) {
        g = x;
        b = c;
    } else if (hp < 5) {
        r = x;
        b = c;
    } else {
        r = c;
        b = x;
    }
    rgb[0] = float(r + v - c);
    rgb[1] = float(g + v - c);
    rgb[2] = float(b + v - c);
}

TEST_F(ViewsFixture, LabelColoursFollowTheHsvWheelAndOutOfRangeLabelsGetTheFixedColour)
{
    struct Case
    {
        int label;
        double h, s, v;
    };
    const Case cases[] = {
        {1, 0, 255, 255},
        {2, 30, 255, 255},
        {5, 120, 255, 255},
        {12, 330, 255, 255},
        {13, 0, 230, 255},
        {121, 0, 255, 230},
        {1200, 330, 30, 30},
    };
    for (const Case& c : cases) {
        float expected[3], got[3] = {-1, -1, -1};
        hsv(c.h, c.s / 255.0, c.v / 255.0, expected);
        views->refs[0]->getLabelColor(c.label, got);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(got[a], expected[a], 1.0 / 255) << "label " << c.label;
    }
    for (int label : {0, -3, 1201, 40000}) {
        float got[3] = {-1, -1, -1};
        views->master->getLabelColor(label, got);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(got[a], labelcolors::kOutOfRange[a]) << label;
    }
}

namespace {

// The pass's definition: 3x3x3 Sobel (1 2 1 smoothing), divided by 2 x spacing, normalised.
std::array<float, 3> sobelReference(const std::function<short(int, int, int)>& f, int i, int j, int k, const double* sp)
{
    const int w[3] = {1, 2, 1};
    double g[3] = {0, 0, 0};
    for (int c = -1; c <= 1; ++c)
        for (int b = -1; b <= 1; ++b)
            for (int a = -1; a <= 1; ++a) {
                const double val = f(i + a, j + b, k + c);
                g[0] += val * a * w[b + 1] * w[c + 1];
                g[1] += val * b * w[a + 1] * w[c + 1];
                g[2] += val * c * w[a + 1] * w[b + 1];
            }
    for (int d = 0; d < 3; ++d)
        g[d] /= 2.0 * sp[d];
    const double len = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (len == 0)
        return {0, 0, 0};
    return {float(g[0] / len), float(g[1] / len), float(g[2] / len)};
}

} // namespace

TEST_F(ViewsFixture, GpuGradientEqualsProcessorSobelOnInnerVoxelsAndNearFacesAreZero)
{
    const unsigned nx = 20, ny = 18, nz = 9;
    const double sp[3] = {0.8, 1.0, 2.5};
    const auto f = [](int i, int j, int k) { return short(i * i - 3 * j * k + 7 * k + ((i * 7 + j * 3) % 5) * 11); };
    VolumeObject* v = makeVolume(nx, ny, nz, f, sp);
    ASSERT_FALSE(v->getGrad());
    scene->addVolume(v);
    const unsigned* pair = views->refs[0]->getCurrentTex();
    ASSERT_NE(pair, nullptr);
    GL45* g = gl();
    std::vector<float> grad(size_t(nx) * ny * nz * 4, -9.f);
    g->glBindTexture(GL_TEXTURE_3D, pair[1]);
    g->glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_FLOAT, grad.data());
    g->glBindTexture(GL_TEXTURE_3D, 0);
    views->master->doneCurrent();
    int inner = 0;
    for (unsigned k = 0; k < nz; ++k)
        for (unsigned j = 0; j < ny; ++j)
            for (unsigned i = 0; i < nx; ++i) {
                const float* e = &grad[((size_t(k) * ny + j) * nx + i) * 4];
                // The pass never writes the first voxel of any axis: the clear leaves it zero.
                // The far faces are written against out-of-image reads and are not compared.
                if (i == 0 || j == 0 || k == 0) {
                    ASSERT_EQ(e[0], 0.f) << i << " " << j << " " << k;
                    ASSERT_EQ(e[1], 0.f);
                    ASSERT_EQ(e[2], 0.f);
                    continue;
                }
                if (i == nx - 1 || j == ny - 1 || k == nz - 1)
                    continue;
                const auto ref = sobelReference(f, int(i), int(j), int(k), sp);
                for (int d = 0; d < 3; ++d)
                    ASSERT_NEAR(e[d], ref[d], 1.5 / 127) << i << " " << j << " " << k << " axis " << d;
                ++inner;
            }
    EXPECT_EQ(inner, int((nx - 2) * (ny - 2) * (nz - 2)));
}

TEST_F(ViewsFixture, ThinVolumeGetsAZeroGradientAndOversizedVolumeIsRefused)
{
    VolumeObject* thin = makeVolume(6, 6, 2, [](int i, int j, int) { return short(i * 10 + j); });
    scene->addVolume(thin);
    const unsigned* pair = views->master->getVolumeActor(thin);
    ASSERT_NE(pair, nullptr);
    GL45* g = gl();
    std::vector<float> grad(6 * 6 * 2 * 4, -9.f);
    g->glBindTexture(GL_TEXTURE_3D, pair[1]);
    g->glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_FLOAT, grad.data());
    g->glBindTexture(GL_TEXTURE_3D, 0);
    GLint max3D = 0;
    g->glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    views->master->doneCurrent();
    for (float x : grad)
        ASSERT_EQ(x, 0.f);

    const unsigned before = MsgLogger::NumOfMsg;
    VolumeObject* tall = makeVolume(2, 2, unsigned(max3D) + 1, [](int, int, int) { return short(1); });
    scene->addVolume(tall);
    EXPECT_EQ(views->master->getVolumeActor(tall), nullptr);
    EXPECT_EQ(views->master->getCurrentTex(), nullptr);
    const QStringList lines = viewstest::logRecordsAfter(before);
    bool refused = false;
    for (const QString& l : lines)
        refused = refused || (l.contains(QLatin1String("exceeds the largest 3-D texture")) &&
                                 l.contains(QString::number(max3D + 1)));
    EXPECT_TRUE(refused) << lines.join('\n').toStdString();
}

namespace {

// The RGBA8_SNORM texels of a texture of `voxels` voxels, as bytes.
std::vector<signed char> readSnormTexture(GL45* f, GLuint tex, size_t voxels)
{
    std::vector<signed char> out(voxels * 4, 99);
    f->glBindTexture(GL_TEXTURE_3D, tex);
    f->glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_BYTE, out.data());
    f->glBindTexture(GL_TEXTURE_3D, 0);
    return out;
}

// The x, y, z bytes of RGBA texels; `fourth` gets every fourth byte.
std::vector<signed char> directions(const std::vector<signed char>& rgba, std::vector<signed char>* fourth = nullptr)
{
    std::vector<signed char> xyz;
    for (size_t i = 0; i < rgba.size(); ++i) {
        if (i % 4 < 3)
            xyz.push_back(rgba[i]);
        else if (fourth)
            fourth->push_back(rgba[i]);
    }
    return xyz;
}

// A new GL_RGBA8_SNORM 3-D texture of `dims`, left bound.
GLuint newSnormTexture(GL45* f, const unsigned* dims)
{
    GLuint tex = 0;
    f->glGenTextures(1, &tex);
    f->glBindTexture(GL_TEXTURE_3D, tex);
    f->glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8_SNORM, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]));
    return tex;
}

} // namespace

// The processor gradient is packed into the texture's bytes before GL sees it: the directions
// must be what the driver itself makes of the same floats handed in as GL_RGB / GL_FLOAT
// (rounding at the halves, clamping beyond +-1), through the views' path and for slabs of every
// shape, a last slab shorter than the others included. The fourth component is 0, as the GPU
// pass writes it (GL_RGB would have made it 1; no shader reads it).
TEST_F(ViewsFixture, ProcessorGradientTexelsAreWhatTheDriverMakesOfTheFloats)
{
    const unsigned dims[3] = {13, 11, 7};
    const size_t slice = size_t(dims[0]) * dims[1], voxels = slice * dims[2];
    std::vector<float> xyz(voxels * 3);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(-1.3f, 1.3f);
    std::uniform_int_distribution<int> step(-130, 130);
    for (size_t i = 0; i < xyz.size(); ++i) {
        switch (i % 4) {
        case 0:
            xyz[i] = spread(random);
            break;
        case 1:
            xyz[i] = (float(step(random)) + 0.5f) / 127.f;
            break; // near the halves
        case 2:
            xyz[i] = float(step(random)) / 127.f;
            break; // near the steps
        default:
            xyz[i] = i % 8 == 3 ? 0.f : (i % 16 == 7 ? 1.f : -1.f);
            break;
        }
    }

    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{dims[0], dims[1], dims[2]}});
    image->Allocate(true);
    auto grad = VolumeGradientType::New();
    grad->SetRegions(image->GetLargestPossibleRegion());
    grad->Allocate();
    std::copy(xyz.begin(), xyz.end(), grad->GetBufferPointer()->GetDataPointer());
    auto* volume = new VolumeObject;
    volume->setImage(image, grad);
    scene->addVolume(volume);
    const unsigned* pair = views->master->getVolumeActor(volume);
    ASSERT_NE(pair, nullptr);

    GL45* g = gl();
    const GLuint driver = newSnormTexture(g, dims);
    g->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g->glTexSubImage3D(
        GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]), GL_RGB, GL_FLOAT, xyz.data());
    const std::vector<signed char> expected = directions(readSnormTexture(g, driver, voxels));
    const std::vector<signed char> zeros(voxels, 0);
    std::vector<signed char> fourth;
    EXPECT_EQ(directions(readSnormTexture(g, pair[1], voxels), &fourth), expected) << "the views' gradient texture";
    EXPECT_EQ(fourth, zeros);

    for (size_t slab : {size_t(1), slice, 2 * slice, 3 * slice + 5, voxels, gradientupload::kSlabVoxels}) {
        const GLuint tex = newSnormTexture(g, dims);
        gradientupload::uploadUnitGradient(xyz.data(), dims, slab);
        fourth.clear();
        EXPECT_EQ(directions(readSnormTexture(g, tex, voxels), &fourth), expected) << "slabs of " << slab << " voxels";
        EXPECT_EQ(fourth, zeros);
        g->glDeleteTextures(1, &tex);
    }
    g->glDeleteTextures(1, &driver);
    EXPECT_EQ(g->glGetError(), GLenum(GL_NO_ERROR));
    views->master->doneCurrent();
}

namespace {

// Announces voxels from a thread of its own, as the loader threads do.
void announceFromLoaderThread(Scene& scene, const VolumeImagePointer& image)
{
    std::thread loader([&] { scene.announceVolumeVoxels(image); });
    loader.join();
}

// Runs the event loop until `done` holds or `ms` milliseconds pass; whether it held.
template <typename Done> bool runEventsUntil(const Done& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

VolumeImagePointer randomImage(const unsigned* dims, unsigned seed)
{
    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{dims[0], dims[1], dims[2]}});
    image->Allocate();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-1024, 3071);
    short* v = image->GetBufferPointer();
    for (size_t i = 0, n = image->GetLargestPossibleRegion().GetNumberOfPixels(); i < n; ++i)
        v[i] = short(value(random));
    return image;
}

// Loaders announce voxels only while they compute the processor gradient.
struct CpuGradientOn
{
    CpuGradientOn() { VolumeObject::calGradInCpuOnOff(true); }
    ~CpuGradientOn() { VolumeObject::calGradInCpuOnOff(false); }
};

std::array<unsigned, 2> namesOf(const unsigned* pair)
{
    return pair ? std::array<unsigned, 2> {pair[0], pair[1]} : std::array<unsigned, 2> {0, 0};
}

} // namespace

// Voxels announced while their loader still works on the volume get their textures ahead,
// made on a thread of the views' own, and the volume holding that very image takes them over,
// whether they were made or still being made (the volume then arrives in the same event-loop
// turn as the announcement). The value texture holds the image's voxels (rows of odd length:
// no row padding may creep in); the gradient equals that of the same voxels added
// unannounced, which get textures of their own.
TEST_F(ViewsFixture, AnnouncedVoxelsAreCopiedAheadAndTakenOverByTheirVolume)
{
    CpuGradientOn cpu;
    const unsigned dims[3] = {13, 9, 6};
    const size_t voxels = size_t(dims[0]) * dims[1] * dims[2];
    GLContextWnd* master = views->master;
    for (bool arrivesAtOnce : {false, true}) {
        SCOPED_TRACE(arrivesAtOnce ? "the volume arrives at once" : "the volume arrives after the textures are made");
        VolumeImagePointer image = randomImage(dims, arrivesAtOnce ? 3 : 4);
        std::array<unsigned, 2> staged {0, 0};
        auto* volume = new VolumeObject;
        volume->setImage(image);
        // Connected after the views: runs right after the master has staged the voxels.
        QMetaObject::Connection atOnce;
        if (arrivesAtOnce)
            atOnce = QObject::connect(scene.get(), &Scene::volumeVoxelsArriving, [&] { scene->addVolume(volume); });
        announceFromLoaderThread(*scene, image);
        if (arrivesAtOnce) {
            ASSERT_TRUE(runEventsUntil([&] { return master->getVolumeActor(volume) != nullptr; }, 5000));
            QObject::disconnect(atOnce);
        } else {
            ASSERT_TRUE(runEventsUntil([&] { return master->getStagedTextures(image) != nullptr; }, 5000));
            staged = namesOf(master->getStagedTextures(image));
            scene->addVolume(volume);
        }
        if (arrivesAtOnce)
            staged = namesOf(master->getVolumeActor(volume));
        EXPECT_NE(staged[0], 0u);
        EXPECT_EQ(namesOf(master->getVolumeActor(volume)), staged) << "the staged textures are the volume's";
        // Nothing is left staged for the image, now or once the thread is done.
        runEventsUntil([] { return false; }, 300);
        EXPECT_EQ(master->getStagedTextures(image), nullptr);

        VolumeImagePointer copy = randomImage(dims, arrivesAtOnce ? 3 : 4);
        auto* unannounced = new VolumeObject;
        unannounced->setImage(copy);
        scene->addVolume(unannounced);
        const std::array<unsigned, 2> own = namesOf(master->getVolumeActor(unannounced));
        ASSERT_NE(own[0], 0u);
        EXPECT_NE(own[0], staged[0]);

        GL45* g = gl();
        const short* values = image->GetBufferPointer();
        EXPECT_EQ(readShortTexture(g, staged[0], voxels), std::vector<short>(values, values + voxels));
        EXPECT_EQ(readSnormTexture(g, staged[1], voxels), readSnormTexture(g, own[1], voxels));
        EXPECT_EQ(g->glGetError(), GLenum(GL_NO_ERROR));
        views->master->doneCurrent();
    }
}

// Voxels whose volume never comes (a stopped load, a refused image) lose their staged textures
// once the loader lets the image go. Voxels beyond the largest 3-D texture are not staged.
TEST_F(ViewsFixture, StagedTexturesGoWhenTheirVoxelsAreLetGo)
{
    CpuGradientOn cpu;
    GLContextWnd* master = views->master;
    const unsigned dims[3] = {8, 8, 8};
    VolumeImagePointer image = randomImage(dims, 5);
    const VolumeImageType* raw = image.GetPointer();
    announceFromLoaderThread(*scene, image);
    ASSERT_TRUE(runEventsUntil([&] { return master->getStagedTextures(raw) != nullptr; }, 5000));
    const std::array<unsigned, 2> staged = namesOf(master->getStagedTextures(raw));
    image = nullptr; // the loader lets go; the staging holds the last reference
    EXPECT_TRUE(runEventsUntil([&] { return master->getStagedTextures(raw) == nullptr; }, 5000));
    GL45* g = gl();
    EXPECT_FALSE(g->glIsTexture(staged[0]));
    EXPECT_FALSE(g->glIsTexture(staged[1]));
    GLint max3D = 0;
    g->glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    views->master->doneCurrent();

    const unsigned tallDims[3] = {1, 1, unsigned(max3D) + 1};
    VolumeImagePointer tall = randomImage(tallDims, 6);
    bool delivered = false;
    QObject::connect(scene.get(), &Scene::volumeVoxelsArriving, [&] { delivered = true; });
    announceFromLoaderThread(*scene, tall);
    ASSERT_TRUE(runEventsUntil([&] { return delivered; }, 5000));
    EXPECT_EQ(master->getStagedTextures(tall), nullptr);
}

// ---------------------------------------------------------------------------------------
// The load path: voxels announced by a loader thread, then their CPU gradient on that thread,
// then the volume on the GUI thread, with the textures made on the views' staging thread
// meanwhile; checked in the textures and in the drawn slice.

namespace {

constexpr int kSliceSide = 160;

// Blocks of 8 x 8 voxels of one value per slice, so that a pixel at a block's centre shows
// that value whatever the rounding of the fit; every block and slice differs.
short blocks(int i, int j, int k, int seed)
{
    return short(40 * (i / 8 % 12) - 30 * (j / 8 % 10) + 7 * (k % 24) - 200 + 3 * seed);
}

VolumeImagePointer blockImage(const unsigned* dims, int seed)
{
    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{dims[0], dims[1], dims[2]}});
    image->Allocate();
    short* v = image->GetBufferPointer();
    for (unsigned k = 0; k < dims[2]; ++k)
        for (unsigned j = 0; j < dims[1]; ++j)
            for (unsigned i = 0; i < dims[0]; ++i)
                *v++ = blocks(int(i), int(j), int(k), seed);
    return image;
}

// A loader past its reading, in the order of the load path: announce the voxels, compute the
// CPU gradient in setImage (reporting to `progress`), hand the volume to the GUI thread queued
// (as readVolume reaches Scene::addVolume). The volume is made on the GUI thread, as loaders'
// volumes end up there.
class LoadOnAThread
{
public:
    LoadOnAThread(
        Scene* scene, VolumeObject* volume, VolumeImagePointer image, VolumeObject::GradientProgress progress = {})
        : thread([scene, volume, image, progress] {
            scene->announceVolumeVoxels(image);
            volume->setImage(image, progress);
            QMetaObject::invokeMethod(
                scene, [scene, volume] { scene->addVolume(volume); }, Qt::QueuedConnection);
        })
    { }
    ~LoadOnAThread() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    std::thread thread;
};

// Waits on the loader thread, inside the gradient, until the GUI thread lets it go (or five
// seconds pass): the volume cannot arrive before.
class Gate
{
public:
    VolumeObject::GradientProgress progress()
    {
        return [this](double) {
            QElapsedTimer clock;
            clock.start();
            while (!open.load() && clock.elapsed() < 5000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        };
    }
    void release() { open = true; }

private:
    std::atomic<bool> open {false};
};

class Staging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logWindow();
        installFont();
        // The processor gradient, as on every GL vendor but two: loaders announce voxels.
        VolumeObject::calGradInCpuOnOff(true);
        scene = std::make_unique<Scene>();
        // Before the views' own connection: what the views had when each volume arrived.
        QObject::connect(scene.get(), &Scene::addVolumeEvent, [this](VolumeObject* v) {
            madeBeforeArrival[v] = master && master->getStagedTextures(v->getImage()) != nullptr;
        });
        hideSceneFurniture(*scene);
        showViews();
    }
    void TearDown() override
    {
        window.reset();
        scene.reset();
        VolumeObject::calGradInCpuOnOff(false);
    }
    void showViews()
    {
        ASSERT_TRUE(showMasterAndSlice(window, kSliceSide, master, slice, true));
        slice->renderAnnotationOff();
    }

    QPoint project(const Eigen::Vector3d& p)
    {
        const Eigen::Vector4d c = slice->getCamera().getCameraMatrix() * p.homogeneous();
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * slice->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * slice->height())));
    }
    float grey(QPoint p)
    {
        slice->makeCurrent();
        auto* f = slice->context()->versionFunctions<GL45>();
        f->initializeOpenGLFunctions();
        float rgba[4] = {0, 0, 0, 0};
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, slice->getResolveFrameBuffer()->handle());
        f->glReadPixels(p.x(), slice->getCamera().getHeight() - 1 - p.y(), 1, 1, GL_RGBA, GL_FLOAT, rgba);
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, slice->defaultFramebufferObject());
        slice->doneCurrent();
        return rgba[0];
    }

    // The slice view draws `v` as its blocks say: at the centre of every block of three
    // slices, the grey of the block's value through a window wide enough for all of them. Blocks
    // that the 3-D cursor's lines cross are left out.
    void expectDrawnRight(VolumeObject* v, int seed)
    {
        master->setCurrentVolume(v);
        ASSERT_EQ(slice->getCurrentVolume(), v);
        ASSERT_EQ(slice->getOrientation(), 2u);
        constexpr int kWindow = 1600, kLevel = 0;
        v->setWindowLevel(kWindow, kLevel);
        const unsigned* d = v->getDims();
        for (int k : {0, int(d[2]) / 2, int(d[2]) - 1}) {
            slice->setCursorPosInt(k);
            ASSERT_EQ(slice->getCurrentSlice(), k);
            slice->grabFramebuffer();
            const double* c = scene->getCurosr3D()->getPosition();
            const QPoint cursor = project({c[0], c[1], c[2]});
            int wrong = 0, seen = 0;
            for (int j = 4; j < int(d[1]); j += 8)
                for (int i = 4; i < int(d[0]); i += 8) {
                    const QPoint at = project({double(i), double(j), double(k)});
                    if (std::abs(at.x() - cursor.x()) <= 4 || std::abs(at.y() - cursor.y()) <= 4)
                        continue;
                    ++seen;
                    const short value = blocks(i, j, k, seed);
                    const float want = (float(value) + kWindow / 2.f - kLevel) / kWindow;
                    const float got = grey(at);
                    if (std::abs(got - want) > 1.5f / 255 && ++wrong <= 3)
                        ADD_FAILURE() << "slice " << k << " block at " << i << "," << j << ": grey " << got
                                      << ", value " << value << " gives " << want;
                }
            EXPECT_EQ(wrong, 0) << "slice " << k;
            EXPECT_GE(seen, 4) << "slice " << k;
        }
    }

    // The textures of `v`: values equal to its voxels, gradient texels what the driver makes of
    // its processor gradient.
    void expectTexturesHold(VolumeObject* v)
    {
        const unsigned* pair = master->getVolumeActor(v);
        ASSERT_NE(pair, nullptr);
        ASSERT_TRUE(v->getGrad());
        const unsigned* d = v->getDims();
        const size_t voxels = size_t(d[0]) * d[1] * d[2];
        master->makeCurrent();
        auto* g = master->context()->versionFunctions<GL45>();
        g->initializeOpenGLFunctions();
        const short* values = v->getImage()->GetBufferPointer();
        EXPECT_TRUE(readShortTexture(g, pair[0], voxels) == std::vector<short>(values, values + voxels))
            << "value texture";
        const GLuint driver = newSnormTexture(g, d);
        g->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        g->glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]), GL_RGB, GL_FLOAT,
            v->getGrad()->GetBufferPointer());
        EXPECT_TRUE(directions(readSnormTexture(g, pair[1], voxels)) == directions(readSnormTexture(g, driver, voxels)))
            << "gradient texture";
        g->glDeleteTextures(1, &driver);
        EXPECT_EQ(g->glGetError(), GLenum(GL_NO_ERROR));
        master->doneCurrent();
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    GLSliceWnd* slice = nullptr;
    std::map<VolumeObject*, bool> madeBeforeArrival;
};

} // namespace

// The load path's order: the voxels are announced before setImage runs. Either the textures
// are made while the gradient is still running (the loader waits in its gradient until the
// views show them), and the volume takes those very textures; or the volume follows its
// announcement in the same turn of the event loop, before the staging thread can be done.
// Either way the views hold the voxels and the processor gradient, draw them right and keep
// nothing staged.
TEST_F(Staging, TheLoadPathsVolumeTakesTheTexturesMadeBesideItsGradient)
{
    const unsigned dims[3] = {93, 77, 21}; // odd rows: no padding may creep in
    for (bool madeFirst : {true, false}) {
        SCOPED_TRACE(madeFirst ? "textures made while the gradient runs" : "volume right behind its voxels");
        const int seed = madeFirst ? 1 : 2;
        VolumeImagePointer image = blockImage(dims, seed);
        auto* volume = new VolumeObject;
        Gate gate;
        if (!madeFirst)
            gate.release();
        LoadOnAThread load(scene.get(), volume, image, gate.progress());
        std::array<unsigned, 2> staged {0, 0};
        if (madeFirst) {
            const bool made = runEventsUntil([&] { return master->getStagedTextures(image) != nullptr; }, 10000);
            staged = namesOf(master->getStagedTextures(image));
            gate.release();
            ASSERT_TRUE(made);
        } else {
            load.join(); // both the announcement and the volume wait in the event queue
        }
        ASSERT_TRUE(runEventsUntil([&] { return master->getVolumeActor(volume) != nullptr; }, 10000));
        if (madeFirst) {
            EXPECT_TRUE(madeBeforeArrival[volume]);
            EXPECT_EQ(namesOf(master->getVolumeActor(volume)), staged) << "the staged textures are the volume's";
        }
        EXPECT_EQ(master->getStagedTextures(image), nullptr);
        expectTexturesHold(volume);
        expectDrawnRight(volume, seed);
        scene->deleteVolume(volume);
    }
}

// Two loads whose gradients run at the same time: both volumes' textures are staged at once,
// each volume takes its own, and each is drawn with its own voxels.
TEST_F(Staging, TwoVolumesStagedAtOnceTakeTheirOwnTextures)
{
    const unsigned dimsA[3] = {64, 48, 12}, dimsB[3] = {40, 56, 9};
    VolumeImagePointer a = blockImage(dimsA, 3), b = blockImage(dimsB, 4);
    auto* va = new VolumeObject;
    auto* vb = new VolumeObject;
    Gate gate;
    std::array<unsigned, 2> stagedA {0, 0}, stagedB {0, 0};
    {
        LoadOnAThread loadA(scene.get(), va, a, gate.progress());
        LoadOnAThread loadB(scene.get(), vb, b, gate.progress());
        const bool both = runEventsUntil(
            [&] { return master->getStagedTextures(a) != nullptr && master->getStagedTextures(b) != nullptr; }, 10000);
        stagedA = namesOf(master->getStagedTextures(a));
        stagedB = namesOf(master->getStagedTextures(b));
        gate.release();
        ASSERT_TRUE(both);
    }
    ASSERT_TRUE(runEventsUntil([&] { return master->getVolumeActor(va) && master->getVolumeActor(vb); }, 10000));
    EXPECT_EQ(namesOf(master->getVolumeActor(va)), stagedA);
    EXPECT_EQ(namesOf(master->getVolumeActor(vb)), stagedB);
    EXPECT_NE(stagedA[0], stagedB[0]);
    EXPECT_FALSE(master->getStagedTextures(a) || master->getStagedTextures(b));
    expectTexturesHold(va);
    expectTexturesHold(vb);
    expectDrawnRight(va, 3);
    expectDrawnRight(vb, 4);
}

// The views are closed while the staging thread still works on announced voxels: closing
// waits for the job and lets its textures go; the load still delivers its volume to the
// scene, and views opened afterwards draw it.
TEST_F(Staging, ViewsClosedWhileTexturesAreMadeLeaveTheLoadWhole)
{
    const unsigned dims[3] = {256, 232, 96}; // takes the staging thread a while
    VolumeImagePointer image = blockImage(dims, 5);
    auto* volume = new VolumeObject;
    Gate gate;
    bool closedWhileMaking = false, closed = false;
    // Connected after the views: the master has just handed the job to its thread.
    QObject::connect(scene.get(), &Scene::volumeVoxelsArriving, [&](const VolumeImagePointer& announced) {
        if (announced != image || closed)
            return;
        closedWhileMaking = master->getStagedTextures(image) == nullptr;
        window.reset();
        master = nullptr;
        slice = nullptr;
        closed = true;
    });
    const unsigned before = MsgLogger::NumOfMsg;
    {
        LoadOnAThread load(scene.get(), volume, image, gate.progress());
        ASSERT_TRUE(runEventsUntil([&] { return closed; }, 10000));
        gate.release();
    }
    EXPECT_TRUE(closedWhileMaking);
    ASSERT_TRUE(runEventsUntil([&] { return !scene->getVolumeCollection().empty(); }, 10000));
    EXPECT_EQ(scene->getVolumeCollection().back(), volume);
    image = nullptr;
    for (const QString& line : viewstest::logRecordsAfter(before))
        ADD_FAILURE() << "logged: " << line.toStdString();

    showViews();
    ASSERT_NE(master->getVolumeActor(volume), nullptr);
    expectDrawnRight(volume, 5);
}

// On the other GL vendors the gradient is computed on the graphics card and the volume
// follows its voxels at once: loaders announce nothing, nothing is staged, and the volume is
// uploaded by its own addVolume.
TEST_F(Staging, WithTheGraphicsCardsGradientNothingIsStaged)
{
    // What the main window makes of the views' choice on such a card (gradientModeChosen).
    ASSERT_TRUE(glview::gradientsOnTheCard(QStringLiteral("NVIDIA Corporation")));
    VolumeObject::calGradInCpuOnOff(!glview::gradientsOnTheCard(QStringLiteral("NVIDIA Corporation")));
    const unsigned dims[3] = {48, 40, 10};
    VolumeImagePointer image = blockImage(dims, 6);
    auto* volume = new VolumeObject;
    int announced = 0;
    QObject::connect(scene.get(), &Scene::volumeVoxelsArriving, [&] { ++announced; });
    LoadOnAThread load(scene.get(), volume, image);
    load.join();
    ASSERT_TRUE(runEventsUntil([&] { return master->getVolumeActor(volume) != nullptr; }, 10000));
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(madeBeforeArrival[volume]);
    EXPECT_FALSE(volume->getGrad());
    EXPECT_EQ(master->getStagedTextures(image), nullptr);
    expectDrawnRight(volume, 6);
}

// The vendors whose cards compute the gradients; the rest, Mesa's software renderer among
// them, leave them to the processor (and so have their textures staged).
TEST(GradientPlace, OnTheCardForNvidiaAndAtiOnly)
{
    const std::pair<const char*, bool> vendors[] = {
        {"NVIDIA Corporation", true},
        {"ATI Technologies Inc.", true},
        {"Mesa", false},
        {"Intel", false},
        {"VMware, Inc.", false},
        {"", false},
    };
    for (const auto& [vendor, onCard] : vendors)
        EXPECT_EQ(glview::gradientsOnTheCard(QString::fromLatin1(vendor)), onCard) << vendor;
}

// Without a second context in the views' share group (none given, or one the system will not
// share) nothing is staged and addVolume makes and fills the textures itself.
TEST_F(ViewsFixture, WithoutASharedContextTheVolumeMakesItsOwnTextures)
{
    QOpenGLContext neverCreated;
    const unsigned before = MsgLogger::NumOfMsg;
    glview::SharedContextWorker none(nullptr);
    glview::SharedContextWorker unshared(&neverCreated);
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(unshared.valid());
    const QStringList lines = viewstest::logRecordsAfter(before);
    EXPECT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    bool ran = false;
    none.post([&](bool) { ran = true; });
    EXPECT_FALSE(ran);

    const unsigned dims[3] = {13, 9, 6};
    const size_t voxels = size_t(dims[0]) * dims[1] * dims[2];
    for (glview::SharedContextWorker* worker : {&none, &unshared}) {
        VolumeImagePointer image = randomImage(dims, 7);
        auto* volume = new VolumeObject;
        volume->setImage(image);
        GL45* g = gl();
        GpuCopies copies;
        copies.stageVolume(image, *worker);
        EXPECT_FALSE(copies.hasStaged());
        copies.addVolume(volume, GLContextWnd::shaderPrograms);
        const unsigned* pair = copies.volumeTextures(volume);
        ASSERT_NE(pair, nullptr);
        const short* values = image->GetBufferPointer();
        EXPECT_EQ(readShortTexture(g, pair[0], voxels), std::vector<short>(values, values + voxels));
        copies.destroy();
        EXPECT_EQ(g->glGetError(), GLenum(GL_NO_ERROR));
        views->master->doneCurrent();
        delete volume;
    }
}
