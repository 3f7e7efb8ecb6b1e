// Benchmarks of the port and network workers: CPU use of idle serial, parallel and network slots,
// and how fast a producer's 1024-byte hand-overs go through a serial line (a socat pseudo-terminal
// pair) and over loopback TCP in both network modes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "bench_support.h"
#include "connection/manager.h"
#include "connection/workers.h"
#include "support/pty_device.h"
#include "support/socat_process.h"
#include "support/tcp_listener.h"
#include "support/test_manager.h"

namespace {

// Builds the request with MakeRequest from the slot type, port name, receiver, mode and idle
// value, and returns the slot pointer that OpenConnection gives back.
CONNECTION_SLOT* Open(CConnectionManager& manager, INotifyWindow* window, std::int32_t type,
                      const std::string& port, std::int32_t mode, std::uint32_t idle) {
    return manager.OpenConnection(MakeRequest(type, port, window, mode, idle));
}

// Hands over `rounds` full buffers and waits for each to be taken.
void HandOver(CONNECTION_SLOT* slot, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        // A full buffer is handed over by setting nTxLen. The wait ends once the worker has set it
        // back to 0, or after 10 seconds, whichever comes first.
        slot->nTxLen = kLinkBufferSize;
        g_slotSignal.WaitFor(std::chrono::seconds(10), [&] { return slot->nTxLen.load() == 0; });
    }
}

// A serial slot on a socat pair whose far end is drained by a thread of its own.
struct SerialLine {
    // The socat process is started on two pseudo-terminal paths in the temporary directory.
    SerialLine() : socat(SocatProcess::PtyPairArgs(dir.Path("a"), dir.Path("b"))) {
        // Both ends must exist before the near end is published and the far end is opened.
        WaitForPath(dir.Path("a"));
        WaitForPath(dir.Path("b"));
        ::setenv("PELLMAR_COM1", dir.Path("a").c_str(), 1);
        far = ::open(dir.Path("b").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The far end is drained so that writes to the near end are never held up by a full
        // terminal buffer.
        drain = std::thread([this] {
            char buf[4096];
            while (!stop) {
                pollfd p{far, POLLIN, 0};
                // The 20 ms poll timeout bounds how long the thread takes to notice `stop`.
                if (::poll(&p, 1, 20) > 0)
                    (void)::read(far, buf, sizeof buf);
            }
        });
    }
    // The thread is stopped and joined before `far` is closed, so it never reads a closed
    // descriptor.
    ~SerialLine() {
        stop = true;
        drain.join();
        ::close(far);
    }
    // Declared before `socat`: members are built in declaration order, and socat's initializer
    // uses the directory's paths.
    TempDir dir;
    SocatProcess socat;
    int far = -1;
    std::atomic<bool> stop{false};
    std::thread drain;
};

// A manager whose network slots connect to the listener.
MANAGER_OPTIONS ListenerOptions(const TcpListener& listener) {
    MANAGER_OPTIONS options;
    options.bDiscover = false;
    // Both ports point at the listener, so network slots of either mode connect to it.
    options.nSessionPort = options.nJobPort = listener.Port();
    return options;
}

void BM_IdleSlotsCpu(benchmark::State& state) {
    NullWindow window;
    SerialLine line;
    PtyDevice printer;
    ::setenv("PELLMAR_LPT1", printer.Path().c_str(), 1);
    TcpListener listener;
    CConnectionManager manager(ListenerOptions(listener));
    for (auto _ : state) {
        Open(manager, &window, CONN_SERIAL, "COM1:", 0, 5);
        Open(manager, &window, CONN_PARALLEL, "LPT1:", 0, 0);
        Open(manager, &window, CONN_NETWORK, "127.0.0.1", 1, 0);
        Open(manager, &window, CONN_NETWORK, "127.0.0.1", 2, 20);
        // The 200 ms settling time keeps start-up work out of the measured window.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // CPU seconds used over the 2-second window, divided by 2 and times 100, give percent of
        // one core; for example, 0.04 s becomes 2%.
        state.counters["cpu_percent_of_core"] = (ProcessCpuSeconds() - before) / 2 * 100.0;
        manager.CloseAllConnections();
        // Workers are closed and awaited before the line, printer and listener go out of scope.
        manager.WaitForWorkers(std::chrono::seconds(5));
    }
}
BENCHMARK(BM_IdleSlotsCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SerialHandOver(benchmark::State& state) {
    NullWindow window;
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    SerialLine line;
    // Opened after `line`, so PELLMAR_COM1 already names the pair's near end.
    CONNECTION_SLOT* slot = Open(manager, &window, CONN_SERIAL, "COM1:", 0, 5);
    for (auto _ : state) HandOver(slot, 1);
    // With 100 iterations this reports 100 × kLinkBufferSize bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLinkBufferSize);
    manager.CloseAllConnections();
    manager.WaitForWorkers(std::chrono::seconds(5));
}
// The worker thread does the transfer while this thread only waits, so wall time is reported.
BENCHMARK(BM_SerialHandOver)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetworkHandOver(benchmark::State& state) {
    NullWindow window;
    TcpListener listener;
    CConnectionManager manager(ListenerOptions(listener));
    CONNECTION_SLOT* slot =
        Open(manager, &window, CONN_NETWORK, "127.0.0.1", static_cast<int>(state.range(0)), 20);
    for (auto _ : state) HandOver(slot, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kLinkBufferSize);
    manager.CloseAllConnections();
    manager.WaitForWorkers(std::chrono::seconds(5));
}
BENCHMARK(BM_NetworkHandOver)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
