#include "shell/app/QKelvoApp.h"

#include "scene/Scene.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderProcess.h"
#include "shell/FormWheelGuard.h"
#include "shell/MsgLogger.h"
#include "shell/cipher/ShaderFileCipher.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "tools/ToolWidget.h"
#include "tools/processing/MeshProcessing.h"
#include "views/ShaderProgramTable.h"
#include "views/menu/ViewMenuServices.h"

#include <GL/freeglut.h>

#include <QFile>
#include <QSplashScreen>
#include <QStyleFactory>
#include <QSurfaceFormat>

#include <memory>

int& QKelvoApp::prepareProcess(int& argc)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    // Under xcb a 4.5 compatibility context is only granted when deprecated functions are
    // asked for as well.
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    QSurfaceFormat::setDefaultFormat(format);
    return argc;
}

QKelvoApp::QKelvoApp(int& argc, char** argv)
    : QApplication(prepareProcess(argc), argv)
{
    const QPixmap splashImage(QStringLiteral(":/Tarvex/data/image/splash.png"));
    auto splash = std::make_unique<QSplashScreen>(splashImage);
    splash->show();
    splash->showMessage(QStringLiteral("Initializing..."), Qt::AlignLeft, Qt::black);

    // The point annotations draw their spheres with GLUT.
    glutInit(&argc, argv);

    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    setApplicationName(QStringLiteral("Tarvex"));
    setOrganizationName(QStringLiteral("ORLA"));
    setOrganizationDomain(QStringLiteral("orla.example"));
    setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
    loadStyleSheet(QStringLiteral(":/Tarvex/css/mystyle.qss"));
    new FormWheelGuard(this);

    logWindow = new MsgLogger(nullptr);
    // A workstation that died while it read a NIfTI file left its link folder behind.
    removeStaleNiftiLinkFolders();
    scene = new Scene(nullptr);
    ShaderProgramTable::setDecoder(&ShaderFileCipher::decodeShaderFile);
    // The views' menu: labels from the tools' one counter, connected regions from the mesh
    // processing functions, the 3-D view of the main window for "View" and cut planes.
    viewmenu::Services menuServices;
    menuServices.nextLabel = [] { return ToolWidget::generateNextLabel(); };
    menuServices.connectedRegion = [](MeshObject* mesh, Scene* s, int cellId) { connectiveFiltering(mesh, s, cellId); };
    menuServices.main3DView = []() -> GLContextWnd* {
        TarvexGUI* gui = TarvexGUI::getInstance();
        return gui ? gui->getMasterGLWnd() : nullptr;
    };
    viewmenu::setServices(menuServices);
    mainWindow = new TarvexGUI(nullptr);
    mainWindow->showMaximized();
    // Each tab once, so that every view has its context before the user switches to it.
    mainWindow->activeAllTabs();
    splash->finish(mainWindow);
    // The reader programs an export writes with, and one for a mesh, started (once the window is
    // up and the workstation idle) before the user opens a file or saves a series, so none of
    // these waits for a program to start.
    readerio::keepProgramsReady(dicomWritingProgramsAtMost(), 1);
}

QKelvoApp::~QKelvoApp()
{
    readerio::keepProgramsReady(0);
    delete mainWindow; // takes the log window, a child of its splitter, with it
    mainWindow = nullptr;
    if (logWindow && logWindow == MsgLogger::getInstance() && !logWindow->parent())
        delete logWindow; // never placed into a window
    logWindow = nullptr;
    delete scene;
    scene = nullptr;
    ShaderProgramTable::setDecoder({});
}

QKelvoApp* QKelvoApp::getApp() { return qobject_cast<QKelvoApp*>(QCoreApplication::instance()); }

void QKelvoApp::loadStyleSheet(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray text = file.readAll();
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    setStyleSheet(styleSheet() + QString::fromLatin1(text));
}

QString QKelvoApp::decodeShaderFile(const QString& path) { return ShaderFileCipher::decodeShaderFile(path); }

void QKelvoApp::encodeShaderFile(const QString& path) { ShaderFileCipher::encodeShaderFile(path); }

void QKelvoApp::encodeAllShaderFiles(const QString& folder) { ShaderFileCipher::encodeAllShaderFiles(folder); }
