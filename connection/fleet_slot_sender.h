// A fleet job on a network job slot of the connection module: the file goes to the slot's worker
// 1024 bytes at a time, and the job ends once the worker has closed the connection after its idle
// limit, with every byte taken and no error reported.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "connection/fleet.h"
#include "connection/manager.h"

class CSlotHostSender final : public IHostSender {
public:
    CSlotHostSender(CConnectionManager& manager, std::string filePath, const FleetOptions& options);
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
    void Release(Job& job);

    CConnectionManager& m_manager;
    std::string m_filePath;
    std::uint32_t m_idleSeconds;
    std::uint32_t m_stallSeconds;
    std::mutex m_mutex;  // slots are claimed one at a time; guards m_windows
    std::deque<std::unique_ptr<JobWindow>> m_windows;
};
