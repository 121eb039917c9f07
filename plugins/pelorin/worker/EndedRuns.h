#pragma once

class RegistrationWorker;

// Registration runs that were ended without waiting for their thread. A stop request reaches an
// engine within its loops, but not inside a library call that cannot be interrupted (such as the
// ordering of non-rigid ICP's sparse system, under a second on a large mesh); rather than block
// the GUI thread until that call returns, the module lets the run go here and carries on with a
// fresh worker.
//
// A run let go reads only the worker's own copies of its objects, so the scene may delete the
// originals. Its results are dropped: whoever hands a worker over has disconnected it from
// every receiver that must not hear of the run any more, and nothing here reads its records.
//
// GUI thread only (the thread the workers live in). Each adopted worker is deleted there once
// its thread has finished: within a tenth of a second of that while the event loop runs, and
// at the latest by waitForAll(), which also runs by itself when the application object goes
// (after the windows, so quitting closes the window at once and the process ends as soon as
// the threads allow). While a run let go is alive, the library holding this code stays mapped.
class EndedRuns
{
public:
    // Takes `worker` (null is ignored) and asks its run to stop. A worker whose thread is not
    // running is deleted at once; so is every worker when there is no application object (after
    // waiting for it: there is no later moment to delete it).
    static void adopt(RegistrationWorker* worker);

    // Waits, without a time limit, for every adopted thread to finish and deletes its worker.
    // Only for the end of the process, after the windows are gone.
    static void waitForAll();

    // Adopted workers not deleted yet.
    static int pending();
};
