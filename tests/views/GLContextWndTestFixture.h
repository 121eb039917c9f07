#pragma once

// A master 3-D view with three ref views in one shown top-level window, over a fresh Scene,
// with DejaVu Sans at "font/arial.ttf" and the log window writing "logger.txt". A fixture
// that cannot get the views' GL contexts fails.
#include "GLTestSupport.h"
#include "support/ShownViews.h"

#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "views/GL3DWnd.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <itkImage.h>

#include <functional>
#include <memory>

namespace glviewstest {

using GL45 = QOpenGLFunctions_4_5_Compatibility;

inline MsgLogger* logWindow()
{
    static MsgLogger* log = new MsgLogger; // lives for the program
    return log;
}

inline void installFont()
{
    QDir().mkpath(QStringLiteral("font"));
    if (!QFile::exists(QStringLiteral("font/arial.ttf")))
        QFile::copy(
            QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), QStringLiteral("font/arial.ttf"));
}

// Volume of nx x ny x nz voxels, value f(i, j, k), spacing sp, origin org.
inline VolumeObject* makeVolume(unsigned nx, unsigned ny, unsigned nz, const std::function<short(int, int, int)>& f,
    const double* sp = nullptr, const double* org = nullptr)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{nx, ny, nz}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (unsigned k = 0; k < nz; ++k)
        for (unsigned j = 0; j < ny; ++j)
            for (unsigned i = 0; i < nx; ++i)
                p[(k * ny + j) * nx + i] = f(int(i), int(j), int(k));
    const double defSp[3] = {1, 1, 1};
    const double defOrg[3] = {0, 0, 0};
    image->SetSpacing(sp ? sp : defSp);
    image->SetOrigin(org ? org : defOrg);
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

template <typename View = GLContextWnd> class ViewWindow
{
public:
    explicit ViewWindow(int side = 160)
    {
        auto* grid = new QGridLayout(&window);
        grid->setContentsMargins(0, 0, 0, 0);
        master = new View(&window);
        grid->addWidget(master, 0, 0);
        for (int i = 0; i < 3; ++i) {
            refs[i] = new View(&window);
            refs[i]->setMasterView(master);
            grid->addWidget(refs[i], (i + 1) / 2, (i + 1) % 2);
        }
        window.resize(2 * side, 2 * side);
        window.show();
    }
    bool waitReady() { return QTest::qWaitForWindowExposed(&window) && tarvex::test::waitForFirstFrames(all()); }
    std::vector<GLContextWnd*> all() const { return {master, refs[0], refs[1], refs[2]}; }

    QWidget window;
    View* master = nullptr;
    View* refs[3] = {nullptr, nullptr, nullptr};
};

// Scene first (the views take its cursor), views second; torn down in reverse.
template <typename View = GLContextWnd> class ViewsFixtureT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logWindow();
        installFont();
        VolumeObject::calGradInCpuOnOff(false);
        scene = std::make_unique<Scene>();
        views = std::make_unique<ViewWindow<View>>();
        ASSERT_TRUE(views->waitReady()) << "the views got no GL context";
        ASSERT_FALSE(GLContextWnd::shaderPrograms.isEmpty());
    }
    void TearDown() override
    {
        views.reset();
        scene.reset();
    }
    // The master's context current with its GL functions, for read-backs.
    GL45* gl()
    {
        views->master->makeCurrent();
        auto* f = views->master->context()->template versionFunctions<GL45>();
        if (f)
            f->initializeOpenGLFunctions();
        return f;
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<ViewWindow<View>> views;
};

using ViewsFixture = ViewsFixtureT<GLContextWnd>;

// Hides what every fresh Scene shows (the "Global" frame, the 3-D cursor and its planes), so
// that a test sees only its own objects.
inline void hideSceneFurniture(Scene& scene)
{
    for (PointSetObject* obj : scene.getPolyDataCollection())
        obj->setVisibility(false);
    Cursor3D* cursor = scene.getCurosr3D();
    cursor->setVisibility(false);
    for (int i = 0; i < 3; ++i)
        cursor->setPlaneVisibility(i, false);
}

using tarvex::test::showLone3DView;

// A 3-D view and a slice view side by side, each side x side pixels, in a new shown top-level
// `window`; the slice view is a ref view of the 3-D one. With `reorientOnNewVolume` the slice
// view sets its orientation up again for each new current volume, as its panel does. False,
// with a test failure, when the window is not exposed or the slice view gets no GL context.
inline bool showMasterAndSlice(
    std::unique_ptr<QWidget>& window, int side, GL3DWnd*& master, GLSliceWnd*& slice, bool reorientOnNewVolume)
{
    window = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    master = new GL3DWnd(window.get());
    slice = new GLSliceWnd(window.get());
    slice->setMasterView(master);
    layout->addWidget(master);
    layout->addWidget(slice);
    if (reorientOnNewVolume) {
        GLSliceWnd* view = slice;
        QObject::connect(view, &GLContextWnd::currentViewChanged, view, [view](VolumeObject* v) {
            if (v)
                view->setOrientation(view->getOrientation());
        });
    }
    window->resize(2 * side, side);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        ADD_FAILURE() << "the test window was not exposed";
        return false;
    }
    if (!tarvex::test::waitForFirstFrames({master, slice})) {
        ADD_FAILURE() << "the slice view got no GL context";
        return false;
    }
    return true;
}

} // namespace glviewstest
