/*
 * Judges one finished simulated case from its record and returns each rule it breaks as a named
 * violation with a detail text. Judge parses the case's standard error once into a Log (parsed
 * lines, their moments, and the lines that fail to parse), then runs its checks in a fixed order,
 * every check appending to one shared list. The ending and layout checks always run; an exit 2 for
 * a scenario marked as a bad command line stops there, because such a run prints an option summary
 * and no log to judge. Timing checks compare log moments with the end state's virtual nanosecond
 * stamps, turned into milliseconds.
 */
#include "sim/invariants.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "sim/log_line.h"

namespace mp::sim {
namespace {

using namespace std::chrono_literals;

// The case's log, read once: its lines, and the moment of each in
// milliseconds since the first (the banner, written when the run begins).
struct Log {
    std::vector<LogLine> lines;
    // Parallel to lines: at[i] is the stamp of lines[i] minus the stamp of the first line that
    // parsed, so the first entry is 0.
    std::vector<long long> at;
    std::vector<std::string> broken;  // lines that break the layout, with why

    // Splits on '\n' and parses each piece; a piece that fails goes only to broken, so lines and
    // at stay index for index. A trailing newline adds no empty piece, but a blank line in the
    // middle is parsed and reported as broken.
    explicit Log(const std::string& err) {
        long long base = -1;
        std::size_t pos = 0;
        while (pos < err.size()) {
            std::size_t end = err.find('\n', pos);
            // A last line without a newline runs to the end of the text.
            if (end == std::string::npos) end = err.size();
            const std::string_view text(err.data() + pos, end - pos);
            pos = end + 1;
            Result<LogLine> parsed = parseLogLine(text);
            if (parsed.err) {
                // The reported text is cut to 160 characters.
                broken.push_back(parsed.err.text() + ": " + std::string(text.substr(0, 160)));
                continue;
            }
            const long long ms = parsed.value.stampMillis();
            // The base comes from the first line that parsed, not from the first line of the text.
            if (base < 0) base = ms;
            at.push_back(ms - base);
            lines.push_back(std::move(parsed.value));
        }
    }

    // Prefix match: returns the index of the first line at or after `from` whose message starts
    // with `message`, or nothing.
    std::optional<std::size_t> first(std::string_view message, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].message.rfind(message, 0) == 0) return i;
        return std::nullopt;
    }
    // Counts lines whose message starts with `message`, by the same prefix rule as first.
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.message.rfind(message, 0) == 0 ? 1 : 0;
        return n;
    }
    std::size_t fatals() const {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.level == "FATA" ? 1 : 0;
        return n;
    }
};

// The signals that count as a request to stop.
bool isStop(int s) { return s == SIGTERM || s == SIGINT || s == SIGHUP || s == SIGQUIT; }

// Truncates: 1'999'999 ns gives 1 ms.
long long msOf(std::int64_t ns) { return ns / 1'000'000; }

// Seconds with one truncated decimal: 1234 ms gives "1.2s", 90050 ms gives "90.0s".
std::string secs(long long ms) { return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s"; }

class Judge {
public:
    // Holds references into the record, so the record must outlive the Judge; log_ is declared
    // after the references and is parsed here from the record's standard error.
    explicit Judge(const CaseRecord& r) : r_(r), s_(r.state), sc_(r.scenario), log_(r.err) {}

    // The early return after layout keeps the log-based checks off a run that printed only its
    // option summary.
    std::vector<Violation> run() {
        ending();
        layout();
        if (r_.exitStatus == 2 && sc_.badCommandLine) return out_;
        counts();
        bus();
        chip();
        stops();
        resources();
        return out_;
    }

private:
    void fail(const char* name, std::string detail) { out_.push_back({name, std::move(detail)}); }

    // The run's end in virtual ms, and the end of the log.
    long long endMs() const { return msOf(s_.elapsedNs); }
    // Null when no line parsed.
    const LogLine* last() const { return log_.lines.empty() ? nullptr : &log_.lines.back(); }

    // A hung run is judged by its hang alone, not by the time bound as well, and neither a stuck
    // nor a hung run gets the status checks.
    void ending() {
        if (r_.stuck) fail("end.bound", "the case did not end in real time: a loop that never let time pass");
        if (s_.hang) fail("end.bound", std::string("hang: ") + s_.hangWhat);
        if (!s_.hang && s_.elapsedNs > std::chrono::duration_cast<std::chrono::nanoseconds>(caseBound(sc_)).count())
            fail("end.bound", "ran " + secs(endMs()) + ", allowed " +
                                  secs(std::chrono::duration_cast<std::chrono::milliseconds>(caseBound(sc_)).count()));
        if (r_.stuck || s_.hang) return;
        const std::size_t fatals = log_.fatals();
        // A run killed by a signal must have been killed by a stop signal the scenario sent, with
        // no fatal line before it.
        if (r_.signal) {
            if (!isStop(r_.signal))
                fail("end.status", "ended by signal " + std::to_string(r_.signal) + ", which no stop request is");
            else if (std::none_of(sc_.signals.begin(), sc_.signals.end(),
                                  [this](const auto& x) { return x.signo == r_.signal; }))
                fail("end.status", "ended by signal " + std::to_string(r_.signal) + ", which the case never sent");
            if (fatals) fail("end.status", "ended by a signal after a fatal line");
            return;
        }
        // Exit 0 needs the success line last and no fatal line; exit 1 needs exactly one fatal
        // line, and it last; exit 2 needs a bad command line.
        switch (r_.exitStatus) {
            case 0:
                if (fatals) fail("end.status", "exit 0 after a fatal line");
                if (!last() || last()->message != "Zigbee adapter initialization successful")
                    fail("end.status", "exit 0 without \"Zigbee adapter initialization successful\" as the last line");
                break;
            case 1:
                if (fatals != 1)
                    fail("end.status", "exit 1 with " + std::to_string(fatals) + " fatal lines");
                else if (!last() || last()->level != "FATA")
                    fail("end.status", "exit 1 with the fatal line not the last line");
                break;
            case 2:
                if (!sc_.badCommandLine) fail("end.status", "exit 2 for a good command line");
                break;
            default:
                fail("end.status", "exit status " + std::to_string(r_.exitStatus));
        }
        // Reached only by runs that exited, since a run ended by a signal returned above.
        if (sc_.badCommandLine && r_.exitStatus != 2) fail("end.status", "a bad command line did not exit 2");
    }

    void layout() {
        // Exit 2 prints the option summary, which is not in the log layout.
        if (r_.exitStatus == 2) return;  // the option summary, not log lines
        for (const auto& b : log_.broken) fail("log.layout", b);
    }

    // The nth retry line must say n*n seconds and come at least (n-1)*(n-1) s after the line
    // before, the pause that line announced. Example: the third line must say 9 and follow the
    // second by at least 4000 ms.
    void counts() {
        // Start's retries: 1, 4, 9, ... seconds, each pause waited out.
        std::optional<long long> previous;
        long long n = 0;
        for (std::size_t i = 0; i < log_.lines.size(); ++i) {
            const std::string& m = log_.lines[i].message;
            const std::string head = "<MqttAd> Connection failed , retrying after ";
            if (m.rfind(head, 0) != 0) continue;
            ++n;
            // Reads the leading digits after the fixed head; a line with none reads as 0 and so
            // fails the n*n test.
            const long long said = std::atoll(m.c_str() + head.size());
            if (said != n * n) fail("counts.broker", "retry " + std::to_string(n) + " says " + std::to_string(said));
            if (previous && log_.at[i] - *previous < (n - 1) * (n - 1) * 1000)
                fail("counts.broker", "retry " + std::to_string(n) + " came " + secs(log_.at[i] - *previous) +
                                          " after the one before, which paused " + std::to_string((n - 1) * (n - 1)) +
                                          " s");
            previous = log_.at[i];
        }
        // Nine retries at most, and exactly nine when the line that gives up the bus is present.
        if (n > 9) fail("counts.broker", std::to_string(n) + " retries, nine attempts allowed");
        if (log_.first("Could not establish ZAVO connection") && n != 9)
            fail("counts.broker", "the bus was given up after " + std::to_string(n) + " retries, not nine");

        // One retry of the discovery, 90 s after the first failed.
        if (s_.pings > 2) fail("counts.discovery", std::to_string(s_.pings) + " discoveries reached the chip");
        // pingNs[1] is the second discovery; it may come no earlier than 90 s after the failure
        // line, less 1 ms for the truncation of both moments.
        if (auto failed = log_.first("socDiscovery failed. Will retry in 90 seconds"); failed && s_.pings >= 2) {
            const long long second = msOf(s_.pingNs[1]);
            if (second < log_.at[*failed] + 90000 - 1)
                fail("counts.discovery",
                     "the second discovery came " + secs(second - log_.at[*failed]) + " after \"socDiscovery failed\"");
        }
        // An upload gives up at its tenth refusal.
        if (s_.blockRefusals > 10) fail("counts.xmodem", std::to_string(s_.blockRefusals) + " blocks refused");
        // The sender starts on the receiver's 'C', not before.
        if (s_.earlyWrites)
            fail("counts.xmodem",
                 std::to_string(s_.earlyWrites) + " writes reached the bootloader before its first 'C'");
        // The DFU result is waited for 5 s after the EOT's answer; the fatal
        // line that says it never came follows the exit drain (at most 2 s
        // for the broker's acknowledgements) and one 300 ms pause at most.
        if (auto fatal = log_.first("Upload xmodem start process failed");
            fatal && log_.lines[*fatal].field("error") == "TIMEOUT" && s_.updateEndNs >= 0) {
            // Allowed window 4950 to 7350 ms: the 5 s wait, plus at most 2 s of drain and 300 ms
            // of pause, with 50 ms of slack on each side.
            const long long waited = log_.at[*fatal] - msOf(s_.updateEndNs);
            if (waited < 5000 - 50 || waited > 5000 + 2000 + 300 + 50)
                fail("counts.dfu-result", "the update failed " + secs(waited) + " after the EOT's answer, not 5 s");
        }
    }

    void bus() {
        // A run that got as far as the bus and ended on its own terms: its
        // STARTING reached the broker, or a line names it as undelivered
        // (the exit drain, or the report's own fatal line), or the bus never
        // came up and the broker's fatal line ended the run.
        const bool ended = r_.signal == 0 && (r_.exitStatus == 0 || r_.exitStatus == 1);
        // Judged only for a run that exited 0 or 1 on its own, reached the MQTT configuration line
        // and did not give up the bus.
        if (ended && log_.first("Configuring MQTT client") && !log_.first("Could not establish ZAVO connection")) {
            // Either an exit-drain line that names the state topic or the report's fatal line
            // counts as naming the STARTING report undelivered.
            const bool named = std::any_of(log_.lines.begin(), log_.lines.end(), [](const LogLine& l) {
                return (l.message.rfind("<MqttAd> Exiting before the broker acknowledged", 0) == 0 &&
                        l.message.find(kStateTopic) != std::string::npos) ||
                       l.message == "Couldn't sent ZAVO state report event";
            });
            if (s_.startingReceived == 0 && !named)
                fail("bus.starting", "STARTING never reached the broker and no line says so");
        }
        // A command the agent took is named before the run ends (the
        // consumer wait is 3 s).
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(s_.commandsAcked, 8); ++i) {
            // Only the first eight acknowledged commands are looked at; one acknowledged within
            // 3.5 s of the end (the 3 s consumer wait plus 0.5 s) may still be unnamed and is
            // skipped.
            if (msOf(s_.ackedNs[i]) + 3500 > endMs()) continue;
            const std::string uid = s_.ackedUids[i];
            // A command counts as named when any line carries a uid field equal to its uid.
            const bool named = std::any_of(log_.lines.begin(), log_.lines.end(),
                                           [&uid](const LogLine& l) { return l.field("uid") == uid; });
            if (!named) fail("bus.commands", "command " + uid + " was taken and never named in a line");
        }
    }

    void chip() {
        // Checked once the chip took any update: its installed size and CRC must equal those of
        // the intended image.
        if (s_.updates > 0 && (s_.installedCrc != s_.intendedCrc || s_.installedSize != s_.intendedSize))
            fail("chip.image", "the chip holds " + std::to_string(s_.installedSize) +
                                   " bytes that are not the shipped image (" + std::to_string(s_.intendedSize) + ")");
        if (r_.exitStatus == 0 && s_.dfuStarts > 0 && s_.updates == 0)
            fail("chip.unfinished", "exit 0 after an update that did not finish");
        // Any DFU start with an unusable image fails, whether or not the transfer finished.
        if (!s_.imageUsable && s_.dfuStarts > 0)
            fail("chip.corrupt", "the chip was told to take an image that was not the good one (" +
                                     std::to_string(s_.dfuStarts) + " DFU starts)");
        // Not judged when the run hung or got stuck, since those are already reported as
        // end.bound.
        if (s_.dfuStarts > 0 && s_.imageUsable && sc_.receiverWorks() && s_.updates == 0 && !s_.hang && !r_.stuck)
            fail("chip.application", "a good image and a working receiver, and the chip has no new application");
    }

    void stops() {
        if (sc_.signals.empty()) return;
        // The first entry of the scenario's signal list is taken as the first stop sent.
        const auto firstSent = sc_.signals.front();
        const long long sentMs = std::chrono::duration_cast<std::chrono::milliseconds>(firstSent.at).count();
        if (r_.signal) {
            if (r_.signal != firstSent.signo)
                fail("stop.honoured", "ended by " + std::to_string(r_.signal) + ", the first stop sent was " +
                                          std::to_string(firstSent.signo));
            // Sent while the chip took an update: the run waits for its end.
            const long long start = msOf(s_.dfuStartNs);
            // A negative dfuStartNs means no update began; otherwise a stop sent at or after the
            // start, with the chip still in update mode at the end, fails.
            if (s_.dfuStartNs >= 0 && sentMs >= start && s_.inUpdateMode)
                fail("stop.held", "a stop during the update ended the run in the middle of it");
        }
        if (r_.exitStatus == 0) {
            auto success = log_.first("Zigbee adapter initialization successful");
            if (success) {
                // The exit drain (2 s at most) comes after the stops are ignored.
                const long long ignoredFrom = log_.at[*success] - 2000;
                for (const auto& x : sc_.signals) {
                    const long long at = std::chrono::duration_cast<std::chrono::milliseconds>(x.at).count();
                    if (at < ignoredFrom)
                        fail("stop.honoured", "a stop sent at " + secs(at) + " before the success left exit 0");
                }
            }
        }
    }

    void resources() {
        // Judged only when the device was opened: its settings must be as found and exclusive mode
        // must be released.
        if (s_.deviceOpened && (!s_.settingsAsFound || s_.exclusive))
            fail("resources.line", std::string("the line was left") +
                                       (s_.settingsAsFound ? "" : " with its settings changed") +
                                       (s_.exclusive ? " in exclusive mode" : ""));
        // Ordinary files must all be closed; of each long-lived kind (serial, TCP, datagram,
        // signal) at most one may remain open.
        if (s_.openFiles || s_.openSerial > 1 || s_.openTcp > 1 || s_.openDatagram > 1 || s_.openSignal > 1)
            fail("resources.descriptors", std::string("open at the end: ") + s_.openList);
        if (s_.blockingWaits)
            fail("resources.blocking", std::to_string(s_.blockingWaits) + " calls blocked the process");
        // Either the end state's flag or a sanitizer's own text in standard error counts.
        if (s_.sanitizer || r_.err.find("Sanitizer") != std::string::npos ||
            r_.err.find("runtime error:") != std::string::npos)
            fail("sanitizer", "a sanitizer reported an error (standard error holds it)");
    }

    const CaseRecord& r_;
    const EndState& s_;
    const Scenario& sc_;
    Log log_;
    std::vector<Violation> out_;
};

}  // namespace

// A new Judge per call, so each record is parsed and judged on its own.
std::vector<Violation> checkCase(const CaseRecord& record) { return Judge(record).run(); }

}  // namespace mp::sim
