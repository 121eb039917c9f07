#pragma once

// A key held down on the X server itself (through its test extension), as a user's hand on
// the keyboard would: every client that asks the server sees it, whichever window has the
// keyboard. Released when the object goes. Kept apart from the tests, as Xlib's macros clash
// with Qt's and GoogleTest's names.
class ServerKeyHold
{
public:
    // Presses Control_L on the display named by DISPLAY.
    ServerKeyHold();
    ~ServerKeyHold();
    ServerKeyHold(const ServerKeyHold&) = delete;
    ServerKeyHold& operator=(const ServerKeyHold&) = delete;

    // False when the display, the extension or the key was not there (nothing is held then).
    bool held() const { return display != nullptr; }
    // Releases the key now (the destructor then does nothing more).
    void release();

private:
    void* display = nullptr;
    unsigned keycode = 0;
};
