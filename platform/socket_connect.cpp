// Connecting to a printer that has several addresses: each is tried in turn, each attempt bounded.
#include <algorithm>
#include <chrono>

#include "platform/socket.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One attempt: 1 connected, 0 given up because keepGoing() said no, -1 failed or timed out
// (LastError() tells why).
int Attempt(Socket s, const SocketAddress& address, int attemptMs, int sliceMs,
            const std::function<bool()>& keepGoing) {
    if (!BeginConnect(s, address))
        return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(attemptMs);
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            SetLastError(ConnectTimedOutError());
            return -1;
        }
        const int r = FinishConnect(s, static_cast<int>(std::min<long long>(left, sliceMs)));
        if (r != 0)
            return r;
        if (!keepGoing())
            return 0;
    }
}

}  // namespace

Socket ConnectToAny(const std::vector<SocketAddress>& addresses, int attemptMs, int sliceMs,
                    const std::function<bool()>& keepGoing) {
    int lastError = ConnectTimedOutError();
    for (const auto& address : addresses) {
        if (!keepGoing()) {
            SetLastError(0);
            return kInvalidSocket;
        }
        Socket s = OpenTcpSocket(address);
        if (s == kInvalidSocket) {
            lastError = LastError();
            continue;
        }
        const int r = Attempt(s, address, attemptMs, sliceMs, keepGoing);
        if (r > 0)
            return s;
        lastError = r == 0 ? 0 : LastError();
        CloseSocket(s);
        if (r == 0) {
            SetLastError(0);
            return kInvalidSocket;
        }
    }
    SetLastError(lastError);
    return kInvalidSocket;
}

}  // namespace platform
