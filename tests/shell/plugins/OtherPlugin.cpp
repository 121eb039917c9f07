// Test plug-in of another interface: logged with its metadata, never used as a module.
#include <QObject>
#include <QtPlugin>

class OtherInterface
{
public:
    virtual ~OtherInterface() = default;
    virtual int answer() const = 0;
};
Q_DECLARE_INTERFACE(OtherInterface, "orla.Tarvex.Other")

class OtherPlugin : public QObject, public OtherInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "orla.Tarvex.Other" FILE "other.json")
    Q_INTERFACES(OtherInterface)
public:
    int answer() const override { return 42; }
};

#include "OtherPlugin.moc"
