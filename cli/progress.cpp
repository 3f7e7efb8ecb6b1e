// Progress bars and progress lines of the command-line transfers.
#include "cli/progress.h"

#include <algorithm>
#include <chrono>

#include "cli/session.h"
#include "connection/display_text.h"

namespace cli {
namespace {

// A bar on a terminal is never older than this; a line in a file or pipe comes this often.
constexpr double kTerminalRedraw = 0.05;
constexpr double kPlainInterval = 1.0;
constexpr int kBarWidth = 24;
// Bars are 24 cells of '#' and '.'. Names are cut and padded to 20 columns so that the bars of all
// rows line up.
constexpr std::size_t kBarNameWidth = 20;
constexpr const char* kStalledText = "the printer is not taking data";

// snprintf cuts longer output at the 512-byte buffer, so a formatted row is at most 511
// characters.
std::string Format(const char* fmt, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

}  // namespace

double SteadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ProgressView::ProgressView(bool terminal, std::FILE* out) : m_terminal(terminal), m_out(out) {}

// A row's number is its position in m_rows. Drop only flags a row and never erases it, so numbers
// stay valid for Update, Finish, SetStalled and Drop, none of which checks its argument.
int ProgressView::Add(std::string name, std::int64_t total) {
    Row r;
    r.name = DisplayText(name);
    r.total = total;
    r.start = SteadySeconds();
    m_rows.push_back(std::move(r));
    return static_cast<int>(m_rows.size()) - 1;
}

void ProgressView::Update(int row, std::int64_t bytes) {
    m_rows[row].bytes = bytes;
}

void ProgressView::SetStalled(int row, bool stalled) {
    m_rows[row].stalled = stalled;
}

// Setting end stops Elapsed from growing, so the rate and the "in" time of a finished row stay
// fixed.
void ProgressView::Finish(int row, std::string state) {
    m_rows[row].state = std::move(state);
    m_rows[row].end = SteadySeconds();
}

void ProgressView::Drop(int row) {
    m_rows[row].dropped = true;
}

void ProgressView::Clear() {
    if (!m_terminal || m_drawnLines == 0)
        return;
    // Moves the cursor up over the rows drawn, back to column 0, and erases to the end of the
    // screen. m_drawnLines goes to 0 so that the next Draw does not move up over the lines written
    // meanwhile.
    std::fprintf(m_out, "\x1b[%dA\r\x1b[J", m_drawnLines);
    std::fflush(m_out);
    m_drawnLines = 0;
}

double ProgressView::Elapsed(const Row& r, double now) const {
    // end stays -1 while a row runs, so its elapsed time counts up to now.
    return (r.end >= 0 ? r.end : now) - r.start;
}

std::string ProgressView::BarLine(int row, double now) const {
    const Row& r = m_rows[row];
    // Example: 3 MiB of 12 MiB gives fraction 0.25, 6 of 24 cells filled and 25%. A total of 0
    // shows a full bar. At 3 MiB in 6 s the rate is 0.5 MiB/s, so the 9 MiB left take 18 s and the
    // tail reads "0:18 left". A finished state wins over stalled, and stalled wins over the
    // estimate.
    double fraction = r.total > 0 ? std::min(1.0, double(r.bytes) / double(r.total)) : 1.0;
    int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(filled, '#');
    bar.resize(kBarWidth, '.');
    double elapsed = Elapsed(r, now);
    double rate = elapsed > 0 ? double(r.bytes) / elapsed : 0;
    std::string tail;
    if (!r.state.empty())
        tail = r.state + " in " + HumanDuration(elapsed);
    else if (r.stalled)
        tail = kStalledText;
    else if (rate > 0)
        tail = HumanDuration(double(r.total - r.bytes) / rate) + " left";
    else
        tail = "--:-- left";
    // Cut and padded by characters: a name never ends inside a character, columns stay aligned.
    const std::string name = PadToWidth(CutToChars(r.name, kBarNameWidth), kBarNameWidth);
    return Format("%s [%s] %10s / %-10s %3d%% %10s/s  %s", name.c_str(), bar.c_str(),
                  HumanBytes(double(r.bytes)).c_str(), HumanBytes(double(r.total)).c_str(),
                  static_cast<int>(fraction * 100), HumanBytes(rate).c_str(), tail.c_str());
}

std::string ProgressView::PlainLine(int row, double now) const {
    const Row& r = m_rows[row];
    double elapsed = Elapsed(r, now);
    double rate = elapsed > 0 ? double(r.bytes) / elapsed : 0;
    int percent = r.total > 0 ? static_cast<int>(100.0 * double(r.bytes) / double(r.total)) : 100;
    std::string tail = rate > 0 ? HumanDuration(double(r.total - r.bytes) / rate) + " left"
                                : std::string("time left unknown");
    // As in BarLine, a finished state or a stall replaces the estimate, but here without the
    // elapsed time.
    if (!r.state.empty())
        tail = r.state;
    else if (r.stalled)
        tail = kStalledText;
    return Format("%s: %lld of %lld bytes (%d%%), %s/s, %s", r.name.c_str(),
                  static_cast<long long>(r.bytes), static_cast<long long>(r.total), percent,
                  HumanBytes(rate).c_str(), tail.c_str());
}

void ProgressView::Draw(double now) {
    m_lastDraw = now;
    // Moves up over the block drawn last and rewrites each line from column 0. ESC[K then clears
    // the rest of each line, so the cursor always ends just below the block.
    if (m_terminal) {
        if (m_drawnLines > 0)
            std::fprintf(m_out, "\x1b[%dA", m_drawnLines);
        int drawn = 0;
        for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) {
            if (m_rows[i].dropped)
                continue;
            std::fprintf(m_out, "\r%s\x1b[K\n", BarLine(i, now).c_str());
            ++drawn;
        }
        // Rows dropped since the last draw leave lines below: they go.
        if (drawn < m_drawnLines)
            std::fprintf(m_out, "\x1b[J");
        m_drawnLines = drawn;
    } else {
        // In a file or pipe, only unfinished rows get a line each interval. The final line of a
        // finished row waits for Close.
        for (int i = 0; i < static_cast<int>(m_rows.size()); ++i)
            if (m_rows[i].state.empty() && !m_rows[i].dropped)
                std::fprintf(m_out, "%s\n", PlainLine(i, now).c_str());
    }
    std::fflush(m_out);
}

double ProgressView::Interval() const {
    return m_terminal ? kTerminalRedraw : kPlainInterval;
}

std::chrono::steady_clock::time_point ProgressView::NextDrawDue() const {
    using namespace std::chrono;
    // Before the first draw, the time is counted from now. The seconds are turned back into a
    // steady_clock time point, which matches because SteadySeconds reads the same clock.
    const double due = (m_lastDraw < 0 ? SteadySeconds() : m_lastDraw) + Interval();
    return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(due)));
}

void ProgressView::Tick() {
    double now = SteadySeconds();
    double interval = Interval();
    if (m_lastDraw < 0) {
        // The first line waits one interval, so a quick transfer prints no progress noise.
        m_lastDraw = now;
        return;
    }
    if (now - m_lastDraw >= interval)
        Draw(now);
}

void ProgressView::Close() {
    // Runs once only. On a terminal it draws one last time whatever the interval. Otherwise it
    // writes every row not dropped, finished ones included, each with its state.
    if (m_closed)
        return;
    m_closed = true;
    double now = SteadySeconds();
    if (m_terminal) {
        Draw(now);
        return;
    }
    for (int i = 0; i < static_cast<int>(m_rows.size()); ++i)
        if (!m_rows[i].dropped)
            std::fprintf(m_out, "%s\n", PlainLine(i, now).c_str());
    std::fflush(m_out);
}

}  // namespace cli
