// A network printer on a loopback address of either family (127.0.0.x or ::1), served by its own
// thread: it takes what it is sent, or refuses connections, or resets them after some bytes, or
// accepts and never reads. Each loopback address can hold its own printer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackPrinter {
public:
    enum class Behaviour {
        Take,        // reads everything until the peer closes
        Refuse,      // the port is held but not listened on: connections are refused
        ResetAfter,  // reads `resetAfter` bytes, then resets the connection
        NeverRead,   // accepts and never reads (with a small receive buffer)
    };

    explicit LoopbackPrinter(std::string address = "127.0.0.1",
                             Behaviour behaviour = Behaviour::Take, std::size_t resetAfter = 0);
    ~LoopbackPrinter();
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    // True when a listener can be opened on the address here (IPv6 may be switched off).
    static bool CanListenOn(const std::string& address);

    std::uint16_t Port() const { return m_port; }
    // The address with the printer's port, as a host list names it: "127.0.0.3:40123",
    // "[::1]:40123".
    std::string HostText() const;

    int Connections() const;
    std::string Received(int connection) const;
    std::size_t TotalReceived() const;
    // True once the peer has closed this connection (or it was reset).
    bool Closed(int connection) const;

    template <typename Pred>
    static bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    struct Connection {
        int fd = -1;
        std::string received;
        bool closed = false;
    };
    void Serve();
    void Accept();
    void ReadFrom(std::size_t index);

    std::string m_address;
    Behaviour m_behaviour;
    std::size_t m_resetAfter;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    std::thread m_thread;
};
