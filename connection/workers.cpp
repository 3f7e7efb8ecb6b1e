// Starting worker threads and keeping count of the running ones.
#include "connection/workers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Starts detached threads that each run one entry on a slot, counting them under one mutex both
// globally and per slot. A thread's counts drop, and waiters wake, only after its entry returns,
// so WaitForWorkers waits within a time limit until none is left.
std::mutex g_workerMutex;
std::condition_variable g_workerCv;
int g_runningWorkers = 0;

}  // namespace

void StartWorker(WorkerEntry entry, CONNECTION_SLOT* slot) {
    {
        std::lock_guard lock(g_workerMutex);
        // Counted before the thread exists, so a WaitForWorkers begun right after StartWorker
        // cannot see zero while the new worker has yet to run.
        ++g_runningWorkers;
        slot->nWorkers = slot->nWorkers.load() + 1;
    }
    std::thread([entry, slot] {
        entry(slot);
        std::lock_guard lock(g_workerMutex);
        slot->nWorkers = slot->nWorkers.load() - 1;
        --g_runningWorkers;
        g_workerCv.notify_all();
    }).detach();
}

bool WaitForWorkers(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_workerMutex);
    return g_workerCv.wait_for(lock, limit, [] { return g_runningWorkers == 0; });
}

int RunningWorkers() {
    std::lock_guard lock(g_workerMutex);
    return g_runningWorkers;
}
