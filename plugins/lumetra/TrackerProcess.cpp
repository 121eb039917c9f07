#include "TrackerProcess.h"

#include "Simulator.h"

#include "log/Log.h"

#include <QGuiApplication>
#include <QThread>

LumetraProcess::LumetraProcess()
    : ctrlHeld([] { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier); })
    , connectWait([](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); })
{
    trackersim::simulatorOf(api).setLogSink([](const std::string& line) { LOG << line; });
}

namespace {
// Constructed when the plug-in library is loaded, destroyed when it is unloaded at exit.
LumetraProcess process;
} // namespace

LumetraProcess* lumetraProcess() { return &process; }
