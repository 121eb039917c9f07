/*
 * Keeps one atomic flag per tracked key (Ctrl, Shift, Space). An event filter on the application
 * object sets the flags, and isDown and GetKeyState read them. keyOfQt first turns a Qt key code
 * into a Key value, and slotOf then maps that value to its flag, so any other key falls through
 * both and is dropped. installKeyStateFilter must run after the QCoreApplication exists. The
 * filter is a child of the application, and the installed pointer is cleared when the filter is
 * destroyed.
 */
#include "views/input/KeyState.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>

#include <atomic>

namespace keystate {
namespace {

    std::atomic<bool> controlDown {false};
    std::atomic<bool> shiftDown {false};
    std::atomic<bool> spaceDown {false};

    // Returns null for any code other than the three Key values, which setDown treats as nothing
    // to store and isDown as up.
    std::atomic<bool>* slotOf(int key)
    {
        switch (key) {
        case Control:
            return &controlDown;
        case Shift:
            return &shiftDown;
        case Space:
            return &spaceDown;
        default:
            return nullptr;
        }
    }

    // 0 is not a Key value, so an untracked Qt key reaches slotOf as 0 and is dropped there.
    int keyOfQt(int qtKey)
    {
        switch (qtKey) {
        case Qt::Key_Control:
            return Control;
        case Qt::Key_Shift:
            return Shift;
        case Qt::Key_Space:
            return Space;
        default:
            return 0;
        }
    }

    class KeyStateFilter : public QObject
    {
    public:
        using QObject::QObject;

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease: {
                // The same event reaches the filter once per widget it propagates through;
                // recording it again is harmless.
                auto* key = static_cast<QKeyEvent*>(event);
                if (!key->isAutoRepeat())
                    setDown(keyOfQt(key->key()), event->type() == QEvent::KeyPress);
                break;
            }
            case QEvent::ApplicationDeactivate:
                clearAll();
                break;
            default:
                break;
            }
            // The base filter lets the event through, so this filter only watches key events and
            // never consumes them.
            return QObject::eventFilter(watched, event);
        }
    };

    KeyStateFilter* installed = nullptr;

} // namespace

void installKeyStateFilter()
{
    QCoreApplication* app = QCoreApplication::instance();
    // A second call does nothing while the first filter lives, and with no application there is
    // nothing to install on.
    if (!app || installed)
        return;
    installed = new KeyStateFilter(app);
    app->installEventFilter(installed);
    // Clearing the pointer when the application deletes its child lets a later application install
    // a fresh filter.
    QObject::connect(installed, &QObject::destroyed, [] { installed = nullptr; });
}

bool isDown(int key)
{
    std::atomic<bool>* s = slotOf(key);
    return s && s->load();
}

void setDown(int key, bool down)
{
    if (std::atomic<bool>* s = slotOf(key))
        s->store(down);
}

void clearAll() { controlDown = shiftDown = spaceDown = false; }

} // namespace keystate

short GetKeyState(int virtualKey) { return keystate::isDown(virtualKey) ? short(0x8000) : short(0); }
