#pragma once

#include "TarvexExport.h"

// Held-key state for the view input code, which asks "is Ctrl (Shift, Space) down right now"
// in the middle of a mouse handler, whatever widget had the key event.
//
// An application-wide event filter (installKeyStateFilter, idempotent; needs a
// QCoreApplication) records presses and releases of Ctrl, Shift and Space from any widget.
// Auto-repeated presses and releases are ignored, so a held key stays down. When the
// application loses the focus (a key released elsewhere is never seen) every key reads up.
// The modifiers carried by mouse events are never consulted: X servers without a keyboard
// (tests under Xvfb, remote sessions) report them unreliably.
namespace keystate {

enum Key
{
    Control = 0x11,
    Shift = 0x10,
    Space = 0x20
}; // the virtual-key codes callers pass

TARVEX_EXPORT void installKeyStateFilter();
// True while `key` (a Key value) is held; other codes read as up.
TARVEX_EXPORT bool isDown(int key);
// For tests and for code that learns of a key some other way.
TARVEX_EXPORT void setDown(int key, bool down);
TARVEX_EXPORT void clearAll();

} // namespace keystate

// The classic query: the high bit (a negative value) when the key is held, else 0.
TARVEX_EXPORT short GetKeyState(int virtualKey);
