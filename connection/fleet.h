// Sending one file to many network printers: a queue of hosts served by up to ten jobs side by
// side (one connection slot each), one result per host. A failing host never stops the others; a
// stopped run stops the running jobs and reports every host that did not get the whole job as
// incomplete. How one job moves its bytes lies behind IHostSender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

struct FleetHost {
    std::string name;     // as the caller names the host (reported back unchanged)
    std::string address;  // what the connection is opened with: HOST, HOST:PORT or [V6]:PORT
};

enum class FleetError {
    None,
    InvalidHost,  // the host does not parse or resolve
    Network,      // refused, reset, unreachable: the system's text says which
    Stalled,      // the printer took no bytes for longer than the stall limit
    SourceFile,   // the file could not be opened or read to its end
    NoFreeSlot,   // every connection slot was in use
    Stopped,      // the run was stopped while this job ran
    NotStarted,   // the run was stopped before this job began
};

struct FleetResult {
    std::string host;        // FleetHost::name
    bool ok = false;         // the printer took the whole file and the job ended cleanly
    std::int64_t bytes = 0;  // bytes the printer took
    double seconds = 0;      // from the start of the job to its end
    FleetError error = FleetError::NotStarted;
    std::string errorText;  // empty when ok
};

struct FleetOptions {
    int parallel = 8;                 // jobs side by side; bounded by the ten connection slots
    std::uint32_t idleSeconds = 20;   // a job's connection closes after this long without traffic
    std::uint32_t stallSeconds = 60;  // a printer that takes no bytes this long fails (0: never)
    // Once the file is sent, the longest a printer may keep the connection open or keep sending
    // (0: 120 s, or twice the idle limit and 10 s when that is longer).
    std::uint32_t answerSeconds = 0;
    // Asked about every 50 ms while the run lasts; true stops it (Ctrl+C).
    std::function<bool()> stopRequested;
    // The file the run began with (its report names it): a host whose open of the path finds
    // another file, or this one changed, is not sent to. Size -1: not checked.
    platform::FileStamp fileStamp;
};

// What a job may ask and tell while it runs.
class FleetJobControl {
public:
    virtual ~FleetJobControl() = default;
    virtual bool StopRequested() const = 0;
    // The printer has taken `bytes` of the file so far.
    virtual void Progress(std::int64_t bytes) = 0;
};

// Sends the file to one host and says how it went. Called from several job threads at once.
class IHostSender {
public:
    virtual ~IHostSender() = default;
    virtual FleetResult Send(const FleetHost& host, FleetJobControl& control) = 0;
};

// What the run reports as it goes, for a front end's display.
struct FleetEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::size_t index = 0;                // into the hosts given to Run
    std::int64_t bytes = 0;               // Progress: bytes taken so far
    const FleetResult* result = nullptr;  // Finished
};

class CFleetRunner {
public:
    // parallel is clamped to 1..kSlotCount.
    CFleetRunner(IHostSender& sender, FleetOptions options);

    // Runs a job for every host, at most `parallel` at a time, in the order given, and returns
    // one result per host in that order. Events are delivered one at a time from the job
    // threads. The job threads are started and joined within the call.
    std::vector<FleetResult> Run(const std::vector<FleetHost>& hosts,
                                 const std::function<void(const FleetEvent&)>& onEvent = {});

    // Stops the run from any thread: running jobs end as Stopped, no further job starts.
    void Stop();
    bool Stopping() const { return m_stop.load(); }

    int Parallel() const { return m_options.parallel; }

private:
    class Control;
    void Serve(const std::vector<FleetHost>& hosts, std::vector<FleetResult>& results,
               const std::function<void(const FleetEvent&)>& onEvent);
    void Emit(const std::function<void(const FleetEvent&)>& onEvent, const FleetEvent& event);

    IHostSender& m_sender;
    FleetOptions m_options;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_next{0};
    std::mutex m_eventMutex;
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
    int m_running = 0;
};

// "stalled", "not started", ...: a short name of the error kind for reports.
const char* FleetErrorName(FleetError error);
