/*
 * Runs one seeded case in a forked child and gathers what it left behind. runCase draws the
 * scenario for the record, maps a shared CaseShared region, captures the child's standard output
 * and error in memory files and forks; the child builds a CaseWorld, runs the program on its
 * virtual clock and ends with _exit. CaseWorld wires the journal, broker and descriptors so that
 * keep() refreshes the shared EndState through the descriptors' per-call callback and at the end,
 * while noteLine() counts trace lines as they are written. The parent waits on a pidfd for at most
 * the real-time limit, then copies the state, the trace's tail and the captured output before
 * unmapping and deleting the scratch root.
 */
#include "sim/case_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/random_source.h"
#include "ncp/firmware/xmodem.h"
#include "sim/descriptors.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// Clang reports sanitizers through __has_feature and GCC through __SANITIZE_ADDRESS__ below;
// either one brings in the sanitizer's death callback used in runChild.
#define MP_SIM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MP_SIM_SANITIZED 1
#endif
#ifdef MP_SIM_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace mp::sim {

// Rebuilds the text still held in the ring, the bytes from max(0, written - kBytes) up to written,
// each read at its position modulo kBytes. Only complete lines are returned: a trailing line with
// no newline yet is left out, and of the rest only the last `lines` are kept.
std::vector<std::string> TraceRing::tail(std::size_t lines) const {
    const std::uint64_t start = written > kBytes ? written - kBytes : 0;
    std::string text;
    text.reserve(static_cast<std::size_t>(written - start));
    for (std::uint64_t i = start; i < written; ++i) text += data[i % kBytes];
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Once the ring has wrapped, the text before the first newline is a fragment whose start was
    // overwritten, so it is skipped along with that newline.
    if (start > 0) pos = text.find('\n') + 1;  // the first line is cut
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Keeps the newest: with 55 complete lines and lines = 40, the first 15 are erased.
    if (out.size() > lines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(lines));
    return out;
}

namespace {

using namespace std::chrono_literals;

// Set in the child before anything else, so the death callback can flag the record even while
// CaseWorld is still being built.
CaseShared* gShared = nullptr;  // the child's record, for the sanitizer's last word

// The CRC of the image as it goes out in 128-byte blocks: a 1000-byte image gets 24 zero bytes to
// reach 1024 before crc32Of runs. The image is taken by value, so the padding never touches the
// caller's copy.
std::uint32_t paddedCrc(std::vector<std::uint8_t> image) {
    if (image.size() % 128) image.resize(image.size() + 128 - image.size() % 128, 0x00);
    return crc32Of(image.data(), image.size());
}

// Reads a memory file from its start: the child's writes left the shared offset at the end, so
// without the lseek nothing would be read. Stops at end of file or on the first error.
std::string readAll(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The child's world, set up from the scenario and kept in the shared record.
class CaseWorld {
public:
    // Member order matters: world_ must exist before scenario_ is drawn from its random source,
    // and sys_ and broker_ take world_. The journal stream is attached first so the case
    // description and every later line reach the shared trace.
    CaseWorld(std::uint64_t seed, const std::string& root, CaseShared& shared, const CaseOptions& options)
        : world_(clock_, seed),
          scenario_(drawn(seed, world_.random, options)),
          sys_(world_, root),
          broker_(world_),
          shared_(shared) {
        const int traceFd = options.traceFd;
        // Each journal line goes three ways: into the shared ring the parent reads after the end,
        // through noteLine for the counters, and, when asked, to the trace descriptor, where a
        // failed write is ignored.
        world_.journal.streamTo([this, traceFd](const std::string& line) {
            shared_.trace.append(line);
            noteLine(line);
            if (traceFd >= 0) {
                const std::string out = line + "\n";
                (void)!::write(traceFd, out.data(), out.size());
            }
        });
        world_.journal.note("case", scenario_.describe());
        setUpDevice();
        setUpFirmware(root);
        setUpBus();
        setUpSignals();
        setUpSupervisor();
        // Every descriptor call refreshes the shared record, so the state the parent finds is
        // current even when the child ends abruptly.
        sys_.onEveryCall([this] { keep(); });
        // Past the horizon the kernel will not advance time; a wait that would need to is reported
        // as a stall.
        sys_.setHorizon(clock_.now() + caseBound(scenario_));
        // On a stall the record is brought up to date, marked as hung with the kernel's reason,
        // and the child ends at once with kHangStatus; _exit runs no destructors and flushes no
        // stdio buffers.
        sys_.onStall([this](const std::string& what) {
            keep();
            shared_.state.hang = true;
            copyText(shared_.state.hangWhat, sizeof shared_.state.hangWhat, what);
            ::_exit(kHangStatus);
        });
        // Set last, so a record without it means the child ended before its world was fully built.
        shared_.state.started = true;
        keep();
    }

    loop::VirtualClock& clock() { return clock_; }
    SimDescriptors& descriptors() { return sys_; }
    World& world() { return world_; }
    const Scenario& scenario() const { return scenario_; }

    // The record of the world's state, brought up to date.
    void keep() {
        // Refreshes the shared state from the device and chip, the open descriptors and the broker
        // records not yet seen; it runs often, so the record scan is incremental.
        EndState& s = shared_.state;
        s.elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.elapsed()).count();
        if (SerialDevice* d = sys_.serialDevice(scenario_.devicePath)) {
            s.settingsAsFound = d->settingsAsFound();
            // Exclusivity that the scenario itself put on the device does not count as the
            // program's own.
            s.exclusive = d->exclusive() && !exclusiveElsewhere_;
            s.lockHeld = d->lockHolder() != 0;
            const chip::Chip& c = d->chip();
            s.appStatus = c.appStatus();
            s.inUpdateMode = c.inUpdateMode();
            // The installed image's size and CRC are recomputed only when the chip's update count
            // changes, not on every call.
            if (c.updates() != s.updates) {
                s.updates = c.updates();
                s.installedSize = static_cast<std::uint32_t>(c.installedImage().size());
                s.installedCrc = crc32Of(c.installedImage().data(), c.installedImage().size());
            }
        }
        // The counts are rebuilt from zero on each call; each kind is recognised by the prefix of
        // the text openDescriptors gives it, and the full list is joined with commas and copied
        // into the fixed field.
        s.openFiles = s.openSerial = s.openTcp = s.openDatagram = s.openSignal = 0;
        std::string list;
        for (const auto& o : sys_.openDescriptors()) {
            if (o.what.rfind("file", 0) == 0) ++s.openFiles;
            if (o.what.rfind("serial", 0) == 0) ++s.openSerial;
            if (o.what.rfind("tcp", 0) == 0) ++s.openTcp;
            if (o.what.rfind("datagram", 0) == 0) ++s.openDatagram;
            if (o.what.rfind("signalfd", 0) == 0) ++s.openSignal;
            list += (list.empty() ? "" : ", ") + o.what;
        }
        copyText(s.openList, sizeof s.openList, list);
        s.blockingWaits = static_cast<std::uint32_t>(sys_.blockingWaits().size());
        const auto& records = broker_.records();
        // seenRecords_ carries the position between calls, so each broker record is counted once
        // however often keep runs.
        for (; seenRecords_ < records.size(); ++seenRecords_) {
            const Broker::Record& r = records[seenRecords_];
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.at - start_).count();
            // Only connections whose CONNECT carried the client id zigbee count towards
            // brokerConnected.
            if (r.what == "CONNECT" && r.topic == "zigbee") connectOf_[r.connection] = true;
            if (r.what == "PUBLISH" && r.topic == kStateTopic && r.payload.find("STARTING") != std::string::npos)
                ++s.startingReceived;
            // A command the broker delivered: its payload is remembered under (connection, packet
            // id) so that a PUBACK with the same id on that connection can be traced back to the
            // command's uid.
            if (r.what == "sent PUBLISH") {
                ++s.commandsSent;
                sentUid_[{r.connection, r.id}] = r.payload;
            }
            if (r.what == "PUBACK") {
                auto it = sentUid_.find({r.connection, r.id});
                // At most eight acknowledgements fit the record; later ones are not stored. The
                // uid is taken as the 36 characters after the seven-character key "uid":" and is
                // empty when the payload has no such key.
                if (it != sentUid_.end() && s.commandsAcked < 8) {
                    const std::size_t at = it->second.find("\"uid\":\"");
                    const std::string uid = at == std::string::npos ? "" : it->second.substr(at + 7, 36);
                    copyText(s.ackedUids[s.commandsAcked], sizeof s.ackedUids[0], uid);
                    s.ackedNs[s.commandsAcked] = ns;
                    ++s.commandsAcked;
                }
            }
            // Matched by prefix; every one is counted and the text of the last is kept.
            if (r.what.rfind("protocol error", 0) == 0) {
                ++s.protocolErrors;
                copyText(s.protocolError, sizeof s.protocolError, r.what);
            }
        }
        s.brokerConnected = !connectOf_.empty();
        s.notifications = static_cast<std::uint32_t>(supervisor_.received.size());
        if (!supervisor_.received.empty()) copyText(s.lastNotify, sizeof s.lastNotify, supervisor_.received.back());
    }

    // The trace's lines that the record counts as they come.
    void noteLine(const std::string& line) {
        // Counts are taken from each journal line's text as it is written, timed in nanoseconds of
        // virtual time since the start.
        EndState& s = shared_.state;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.elapsed()).count();
        auto has = [&line](const char* what) { return line.find(what) != std::string::npos; };
        if (has(" chip: dfu-start")) {
            // Only the first DFU start sets dfuStartNs; later ones only raise the count.
            if (s.dfuStartNs < 0) s.dfuStartNs = ns;
            ++s.dfuStarts;
        }
        // The length test keeps only lines ending in " chip: ping" (eleven characters), so longer
        // lines that begin the same way are not counted; the first four pings get a time, all of
        // them a count.
        if (has(" chip: ping") && line.size() == line.find(" chip: ping") + 11) {
            if (s.pings < 4) s.pingNs[s.pings] = ns;
            ++s.pings;
        }
        // Any of these three marks the end of an update; the last one seen wins.
        if (has(" chip: cancelled") || has(" chip: eot-answer") || has(" chip: receiver-exit")) s.updateEndNs = ns;
        if (has(" chip: block ") && has(" nak")) ++s.blockRefusals;
        if (has(" chip: ignored ") && has(" before the first C")) ++s.earlyWrites;
        // Only refused connection attempts to the broker's address and port are counted.
        if (has(" kernel: connect 127.0.0.1:1883 ")) {
            if (has(" refused")) ++s.connectsRefused;
        }
        if (has(" kernel: open ") && has(scenario_.devicePath.c_str())) s.deviceOpened = true;
    }

private:
    // The child draws with the world's own random source, then applies the same adjustment the
    // parent applied to its copy.
    static Scenario drawn(std::uint64_t seed, Random& random, const CaseOptions& options) {
        Scenario s = drawScenario(seed, random);
        if (options.adjust) options.adjust(s);
        return s;
    }

    // A missing device is never added, so an open of its path falls through to a file path under
    // the scratch root.
    void setUpDevice() {
        if (scenario_.device == Scenario::Device::Missing) return;
        termios found = SerialDevice::cookedSettings();
        // The device then starts with raw settings at 57600 baud instead of the cooked defaults,
        // which settingsAsFound reports.
        if (scenario_.rawBefore) {
            ::cfmakeraw(&found);
            ::cfsetispeed(&found, B57600);
            ::cfsetospeed(&found, B57600);
        }
        SerialDevice& d = sys_.addSerialDevice(scenario_.devicePath, scenario_.chip, scenario_.faults, found);
        if (scenario_.device == Scenario::Device::Locked) d.lockedElsewhere(true);
        if (scenario_.device == Scenario::Device::Exclusive) {
            d.setExclusive(true);
            // Remembered so that keep() does not credit this exclusivity to the program.
            exclusiveElsewhere_ = true;
        }
    }

    // Installs the scenario's firmware files under the root and records what a correct update
    // should leave: the intended image's size rounded up to whole 128-byte blocks (1000 bytes give
    // 1024) and the CRC over the same zero-padded bytes, to compare with the chip's installed
    // image.
    void setUpFirmware(const std::string& root) {
        const InstalledFirmware fw = installFirmware(root, sys_, scenario_.firmware, world_.random);
        EndState& s = shared_.state;
        s.imageUsable = fw.imageUsable;
        s.versionUsable = fw.versionUsable;
        s.intendedCrc = paddedCrc(fw.intended);
        s.intendedSize = static_cast<std::uint32_t>((fw.intended.size() + 127) / 128 * 128);
    }

    void setUpBus() {
        sys_.listen(INADDR_LOOPBACK, 1883, broker_);
        const std::vector<SessionPlan> plans = scenario_.plans;
        broker_.setPlan([plans](unsigned n) { return n <= plans.size() ? plans[n - 1] : SessionPlan{}; });
        const loop::TimePoint start = clock_.now();
        start_ = start;
        if (scenario_.brokerDownAtStart) {
            broker_.goDown();
            world_.agenda.at(start + scenario_.brokerUpAt, [this] { broker_.comeUp(); });
        }
        for (const auto& r : scenario_.restarts)
            world_.agenda.at(start + r.at, [this, r] { broker_.restart(r.down, r.reset); });
        // Each command is published at QoS 1, so the program's PUBACKs for it can be matched in
        // keep().
        for (const auto& c : scenario_.commands)
            world_.agenda.at(start + c.at, [this, c] { broker_.publish(c.topic, c.payload, 1); });
    }

    // Signals become pending in the kernel at their moments; the program sees them only through a
    // signalfd whose mask includes them.
    void setUpSignals() {
        for (const auto& s : scenario_.signals)
            world_.agenda.at(clock_.now() + s.at, [this, signo = s.signo] { sys_.raise(signo); });
    }

    // Without a notify scenario the variable is removed, so the program finds no supervisor;
    // otherwise the listener holds sixteen unread messages before senders must wait, unless the
    // scenario has it reading.
    void setUpSupervisor() {
        if (!scenario_.notify) {
            ::unsetenv("NOTIFY_SOCKET");
            return;
        }
        supervisor_.reading = scenario_.supervisorReads;
        supervisor_.capacity = 16;
        sys_.listenDatagrams(kNotifySocket, supervisor_);
        ::setenv("NOTIFY_SOCKET", kNotifySocket.c_str(), 1);
    }

    loop::VirtualClock clock_;
    World world_;
    Scenario scenario_;
    SimDescriptors sys_;
    Broker broker_;
    NotifyListener supervisor_;
    CaseShared& shared_;
    loop::TimePoint start_{};
    bool exclusiveElsewhere_ = false;
    std::size_t seenRecords_ = 0;
    std::map<unsigned, bool> connectOf_;
    std::map<std::pair<unsigned, std::uint16_t>, std::string> sentUid_;
};

// The child's whole life: it never returns, ending with the program's status, with kHangStatus
// from the stall handler, or in whatever way the program ends the process itself.
[[noreturn]] void runChild(std::uint64_t seed, const std::string& root, const Program& program, CaseShared& shared,
                           const CaseOptions& options) {
    gShared = &shared;
#ifdef MP_SIM_SANITIZED
    __sanitizer_set_death_callback([] {
        if (gShared) gShared->state.sanitizer = true;
    });
#endif
    ::unsetenv("JOURNAL_STREAM");
    // The agent reaches the world only through the descriptors it is given:
    // a call that goes around them finds no network (where the process may
    // make a namespace of its own) instead of the host's.
    (void)::unshare(CLONE_NEWNET);
    auto* world = new CaseWorld(seed, root, shared, options);  // lives until the process ends
    // The envelopes' ids from the seed.
    random_source::use([world](std::uint8_t* buf, std::size_t len) {
        // Each byte is the low byte of one draw, and the source always reports success.
        for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<std::uint8_t>(world->world().random.next());
        return true;
    });
    // The log lines go to standard error as the program writes them, and
    // into the trace at their moment.
    log::setSink([world](std::string_view text) {
        // Writes the whole text, retrying after EINTR and giving up silently on any other failure
        // or on a zero-length write.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        std::string_view line = text;
        // One trailing newline is dropped, so the journal receives the line without its ending.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        world->world().journal.note("log", line);
    });
    app::Settings settings;
    // Every choice the program makes among n options is drawn from the seed as well.
    settings.chooser = [world](std::size_t n) { return static_cast<std::size_t>(world->world().random.below(n)); };
    std::vector<std::string> args = {"meshprobe"};
    for (const auto& a : world->scenario().args) args.push_back(a);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into the strings of args, which must stay alive and unchanged while the program
    // runs; the list ends with a null pointer as a real argv does.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status =
        program(static_cast<int>(args.size()), argv.data(), world->clock(), world->descriptors(), settings);
    // A program that returns still leaves a current record; stdio is flushed by hand because _exit
    // will not.
    world->keep();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

// Sums the virtual time each phase may take. Without bus faults and with the chip already right,
// that is 60 s + 16 s + 2 s + 30 s = 108 s; any bus fault raises the bus share to 270 + 285 + 60 =
// 615 s.
loop::Duration caseBound(const Scenario& s) {
    // The bus: Start's nine attempts, each up to the connect time-out of
    // 30 s, and the pauses of n² seconds between them (285 s); a healthy
    // broker answers at once, a slow SUBACK is waited for.
    const bool busFaults = s.brokerDownAtStart || !s.plans.empty() || !s.restarts.empty();
    const loop::Duration bus = busFaults ? 9 * 30s + 285s + 60s : 60s;
    // Discovery: ping 10 s, version 3 s, reset 3 s (answers within them).
    const loop::Duration discovery = 16s;
    loop::Duration ncp = discovery;
    // An update is expected when the chip reports a non-zero status, runs a version other than the
    // shipped one, or the version file is not the matching one.
    if (s.chip.status != 0 || s.chip.fw.text() != s.shippedVersion || s.firmware.version != VersionFile::Matching) {
        // The job, the 90 s wait (or the job's own time, when longer) and
        // a second discovery. The update: DFU start 10 s, the upload's
        // deadline, the result's 5 s and the settling 3 s.
        const std::size_t blocks = (s.firmware.program + 200 + s.firmware.padding) / 128 + 40;
        const loop::Duration update = 10s + ncp::uploadDeadlineFor(blocks) + 5s + 3s + 10s;
        ncp += std::max<loop::Duration>(90s, update) + discovery;
    }
    const loop::Duration drain = 2s;
    return bus + ncp + drain + 30s;
}

// The parent keeps its own copy of the scenario, drawn from a fresh generator on the same seed and
// adjusted the same way.
CaseRecord runCase(std::uint64_t seed, const Program& program, const CaseOptions& options) {
    CaseRecord record;
    {
        Random random(seed);
        record.scenario = drawScenario(seed, random);
        if (options.adjust) options.adjust(record.scenario);
    }
    // The record must survive the child: only MAP_SHARED memory lets the parent see what the child
    // wrote after fork. If the mapping fails, the case is marked stuck and no child is ever run.
    void* memory = ::mmap(nullptr, sizeof(CaseShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        record.stuck = true;
        record.err = "mmap failed";
        return record;
    }
    // Constructed in place, and destroyed explicitly below before the mapping is removed.
    auto* shared = new (memory) CaseShared();
    // The child's output lands in anonymous memory files the parent reads back after it ends;
    // close-on-exec does not carry over to the copies dup2 makes onto descriptors 1 and 2.
    const int out = ::memfd_create("meshprobe-sim-out", MFD_CLOEXEC);
    const int err = ::memfd_create("meshprobe-sim-err", MFD_CLOEXEC);
    std::string tmpl = (std::filesystem::temp_directory_path() / "meshprobe-sim-XXXXXX").string();
    // A failed mkdtemp leaves the root empty, and then every path the program opens outside the
    // devices fails with ENOENT.
    const std::string root = ::mkdtemp(tmpl.data()) ? tmpl : std::string();

    // Flushed so that output still buffered here is not copied into the child and written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The trace's descriptor may be the parent's standard output: it is
        // kept apart before the child's own output is redirected.
        CaseOptions own = options;
        // F_DUPFD_CLOEXEC with 3 picks a number above 2, so the dup2 calls onto standard output
        // and error cannot replace it.
        if (own.traceFd >= 0) own.traceFd = ::fcntl(options.traceFd, F_DUPFD_CLOEXEC, 3);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        runChild(seed, root, program, *shared, own);
    }
    // The parent waits for the child's end, on the real clock: the child
    // runs on a virtual one and must only ever use real time to compute.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{exited, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, options.realTimeLimitMs);
    } while (ready < 0 && errno == EINTR);
    // A timeout means the child is still running: it is killed and the case marked stuck; waitpid
    // below reaps it in either case.
    if (ready == 0) {
        ::kill(pid, SIGKILL);
        record.stuck = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (exited >= 0) ::close(exited);
    // A stuck case's status would only tell of the SIGKILL, so it is not recorded.
    if (!record.stuck) {
        if (WIFEXITED(status)) record.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) record.signal = WTERMSIG(status);
    }
    // Everything is copied out before the region is unmapped; the trace keeps only its last 40
    // lines.
    record.state = shared->state;
    record.trace = shared->trace.tail(40);
    record.out = readAll(out);
    record.err = readAll(err);
    ::close(out);
    ::close(err);
    shared->~CaseShared();
    ::munmap(memory, sizeof(CaseShared));
    // The scratch root is removed with everything the program wrote there; errors are ignored.
    if (!root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return record;
}

}  // namespace mp::sim
