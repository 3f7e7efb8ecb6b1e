// Heap allocations per chunk on the USB send path: a counting operator new around a whole
// transfer of a file to a socket pair, with no pause and a receiver that ignores every message.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bench_support.h"
#include "connection/manager.h"
#include "connection/workers.h"

namespace {
std::atomic<long long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Tells the benchmark when the transfer has ended; allocates nothing itself.
class DoneWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t m, std::uintptr_t, CONNECTION_SLOT*) override {
        if (m != WM_LINK_DONE)
            return;
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
    void PostLinkMessage(std::uint32_t, std::uintptr_t, CONNECTION_SLOT*) override {}
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// A temporary file of `bytes` bytes, opened for reading and already unlinked.
int TempFile(std::size_t bytes) {
    char name[] = "/tmp/pellmar-bench-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    std::string block(4096, 'x');
    for (std::size_t done = 0; done < bytes; done += block.size())
        (void)!::write(fd, block.data(), block.size());
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

void BM_AllocationsPerChunk(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const long long chunks = static_cast<long long>(bytes / kUsbChunkSize);
    MANAGER_OPTIONS options;
    options.bDiscover = false;
    options.nChunkPauseMs = 0;
    CConnectionManager manager(options);
    long long counted = 0;
    long long started = 0;  // starting the worker allocates: shows that the count is live
    for (auto _ : state) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::thread drain([fd = sv[1]] {
            static char buf[1 << 16];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
        DoneWindow window;
        const int source = TempFile(bytes);
        CONNECTION_SLOT& slot = ClaimSendSlot(manager, window, sv[0]);
        const long long atStart = g_allocations.load();
        StartSlotWorker(UsbSendThread, &slot);
        const long long before = g_allocations.load();
        started = before - atStart;
        slot.hSourceFile.store(source);
        slot.bSending = 1;
        {
            std::unique_lock lock(window.mutex);
            window.cv.wait(lock, [&] { return window.done; });
        }
        counted = g_allocations.load() - before;
        slot.bActive = 0;
        manager.WaitForWorkers(std::chrono::seconds(5));
        ::shutdown(sv[1], SHUT_RDWR);
        drain.join();
        ::close(sv[1]);
        ::close(source);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["allocations"] = static_cast<double>(counted);
    state.counters["allocs_worker_start"] = static_cast<double>(started);
    state.counters["allocs_per_chunk"] = static_cast<double>(counted) / static_cast<double>(chunks);
}
BENCHMARK(BM_AllocationsPerChunk)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
