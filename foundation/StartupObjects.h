#pragma once

namespace KT {
class threadPool;
}

// Process-wide objects that every process of both programs uses.

// The process's global task pool: at most one worker, of the lowest
// priority, with an aborter of its own. One worker means the tasks one
// process posts (the control commands it sends) run one after another in the
// order posted. Made on first use; shut down at process exit, dropping tasks
// still queued and aborting the one running.
KT::threadPool& GlobalThreadPool();
