/*
 * Holds Control_L down on the X server through XTest and keeps the display open until release(),
 * which sends the key-up, syncs and closes it. The stored display pointer marks the key as held,
 * so a second release() does nothing.
 */
#include "ServerKey.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

ServerKeyHold::ServerKeyHold()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const KeyCode code = XKeysymToKeycode(d, XK_Control_L);
    if (!XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor) || code == 0) {
        XCloseDisplay(d);
        return;
    }
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    // XSync sends the press before the constructor returns, so the server already sees the key
    // down when the caller goes on.
    XSync(d, False);
    display = d;
    keycode = code;
}

ServerKeyHold::~ServerKeyHold() { release(); }

void ServerKeyHold::release()
{
    auto* d = static_cast<Display*>(display);
    if (!d)
        return;
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    display = nullptr;
}
