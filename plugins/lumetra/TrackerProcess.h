#pragma once

// What the tracker plug-in keeps once per process, shared by every module instance: the one
// tracker API instance (made when the plug-in library is loaded, gone at process exit), the
// flag that selects the newer reply format, the Ctrl latch of the point collection, the Ctrl
// query and the wait after a connection. GUI thread only.
//
// lumetraProcess() is exported from the plug-in library, so that a test that loaded it
// through the shell can reach the same state (the simulator behind `api` above all).

#include "CombinedApi.h"

#include <functional>

struct LumetraProcess
{
    CombinedApi api;
    // Set by a connection whose revision is "G" with a number above 2; never cleared.
    bool bx2 = false;
    // 1 from the first tick that sees Ctrl down until the first tick that sees it up.
    int ctrlLatch = 0;
    // Whether Ctrl is held at this moment. By default the platform is asked (on X11 the server),
    // so a Ctrl held while another window has the keyboard counts too.
    std::function<bool()> ctrlHeld;
    // The pause after a connection, in milliseconds; blocks the GUI thread by default.
    std::function<void(int ms)> connectWait;

    LumetraProcess();
};

extern "C" __attribute__((visibility("default"))) LumetraProcess* lumetraProcess();
