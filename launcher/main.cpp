// The workstation's executable: prepares "images" in the working directory, builds the
// application object with the command line and runs the event loop; everything else happens
// inside QKelvoApp. Module plug-ins are found in "plugins" beside this executable.
#include "shell/app/QKelvoApp.h"

#include <QDir>

int main(int argc, char** argv)
{
    QDir workingDirectory {QString()};
    if (!workingDirectory.exists(QStringLiteral("images")))
        workingDirectory.mkpath(QStringLiteral("images"));
    QKelvoApp app(argc, argv);
    return app.exec();
}
