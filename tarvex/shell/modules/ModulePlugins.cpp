#include "shell/modules/ModulePlugins.h"

#include "log/Log.h"
#include "shell/modules/ModuleWidget.h"

#include <QDir>
#include <QJsonObject>
#include <QPluginLoader>

std::vector<ModuleWidget*> loadModulePlugins(const QString& executableFolder)
{
    std::vector<ModuleWidget*> modules;
    QDir dir(executableFolder);
    if (!dir.cd(QStringLiteral("plugins")))
        return modules;
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& file : files) {
        // The loader object goes out of scope without unload(): the library stays mapped,
        // since the module it made lives on.
        QPluginLoader loader(file.absoluteFilePath());
        QObject* instance = loader.instance();
        if (!instance) {
            // Without the loader's reason (a missing library, an unresolved symbol, a build for
            // another Qt) a module that silently does not appear cannot be mended.
            LOG << QStringLiteral("The plug-in file %1 was not loaded: %2").arg(file.fileName(), loader.errorString());
            continue;
        }
        const QJsonObject meta = loader.metaData().value(QStringLiteral("MetaData")).toObject();
        LOG << QStringLiteral("%1 Module: (author: %2, version: %3)")
                   .arg(meta.value(QStringLiteral("name")).toString(), meta.value(QStringLiteral("author")).toString(),
                       meta.value(QStringLiteral("version")).toString());
        if (void* module = instance->qt_metacast(ModuleWidget_iid))
            modules.push_back(static_cast<ModuleWidget*>(module));
    }
    return modules;
}
