// A fleet job on a network job slot of the connection module: the file goes through the one
// transfer path (StartTransfer), and the job ends once the worker has closed the connection after
// its idle limit, with every byte taken and no error reported.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connection/fleet.h"
#include "connection/manager.h"
#include "connection/transfer.h"

class CSlotHostSender final : public IHostSender {
public:
    CSlotHostSender(CConnectionManager& manager, std::string filePath, const FleetOptions& options);
    // Each job sends a stream that `makeSource` gives it (its size is not known beforehand).
    using SourceFactory = std::function<std::unique_ptr<ITransferSource>()>;
    CSlotHostSender(CConnectionManager& manager, SourceFactory makeSource,
                    const FleetOptions& options);
    // Waits, bounded, for the workers that its jobs started: their message receivers live here.
    ~CSlotHostSender() override;
    CSlotHostSender(const CSlotHostSender&) = delete;
    CSlotHostSender& operator=(const CSlotHostSender&) = delete;

    FleetResult Send(const FleetHost& host, FleetJobControl& control) override;

private:
    class JobWindow;
    struct Job;
    JobWindow& NewWindow();
    CONNECTION_SLOT* Claim(const FleetHost& host, JobWindow& window);
    FleetError Feed(Job& job, FleetJobControl& control, std::string* text);
    FleetError Drain(Job& job, FleetJobControl& control, std::string* text);
    FleetError CheckWhole(Job& job, std::string* text);
    unsigned CloseWaitSeconds() const;
    bool Overdue(const Job& job, std::chrono::steady_clock::time_point start,
                 std::string* text) const;
    bool Start(Job& job, const FleetHost& host, FleetResult* result);
    static FleetError Failure(Job& job, std::string* text);
    bool Release(Job& job);
    void DropWindow(JobWindow& window);

    CConnectionManager& m_manager;
    std::string m_filePath;
    SourceFactory m_makeSource;
    std::uint32_t m_idleSeconds;
    std::uint32_t m_stallSeconds;
    std::uint32_t m_answerSeconds;
    platform::FileStamp m_fileStamp;
    std::mutex m_mutex;  // slots are claimed one at a time; guards m_windows
    std::deque<std::unique_ptr<JobWindow>> m_windows;
};
