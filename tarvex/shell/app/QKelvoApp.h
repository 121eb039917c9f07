#pragma once

#include "TarvexExport.h"

#include <QApplication>
#include <QString>

class MsgLogger;
class Scene;
class TarvexGUI;

// The application object: one per process, built by the launcher (or a test program's main)
// with the command line. Its constructor brings the workstation up: splash, GLUT, the Fusion
// style, the names "ORLA" / "Tarvex" that place every QSettings, the style sheet, the guard
// that keeps the wheel off every form's spin and combo boxes (shell/FormWheelGuard.h), the log
// window, the scene (installing the shader-file decoder) and the main window, shown maximised.
// Its destructor deletes the main window (which takes the log window with it), then the scene.
//
// Before the QApplication part exists, shared GL contexts and a 4.5 compatibility default
// surface format are requested (prepareProcess), which is why no other QApplication may be
// made in the same process. GUI thread only.
class TARVEX_EXPORT QKelvoApp : public QApplication
{
    Q_OBJECT
public:
    QKelvoApp(int& argc, char** argv);
    ~QKelvoApp() override;

    // The running application object, or null when the application is no QKelvoApp.
    static QKelvoApp* getApp();
    TarvexGUI* getMainWindow() const { return mainWindow; }
    Scene* getScene() const { return scene; }

    // Appends the file's text (Latin-1, up to the first NUL byte) to the application's style
    // sheet; a file that cannot be opened changes nothing.
    void loadStyleSheet(const QString& path);

    // Enciphered shader copies (shell/cipher/ShaderFileCipher.h).
    QString decodeShaderFile(const QString& path);
    void encodeShaderFile(const QString& path);
    void encodeAllShaderFiles(const QString& folder);

    // Sets the process-wide GL requests that must precede the QApplication: shared contexts
    // and a 4.5 compatibility default format. Returns `argc` for the base initialiser.
    static int& prepareProcess(int& argc);

private:
    Scene* scene = nullptr;
    TarvexGUI* mainWindow = nullptr;
    MsgLogger* logWindow = nullptr; // owned by the main window once it sits in its splitter
};
