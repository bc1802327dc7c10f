/*
 * Formats each event into one line (tag, timestamp, padded message, fields sorted by key and
 * quoted when needed), then writes it whole under the process logger's mutex, to a test sink or to
 * standard error. The journal check runs once, lazily under that mutex, unless detectJournal
 * repeats it; it decides the priority prefix and how counted progress shows. Progress shares the
 * mutex, so a log line can first close an open record. A panic or fatal line runs the optional
 * handler outside the lock, then ends the process.
 */
#include "common/log.h"

#include "common/journal_stream.h"
#include "common/process_end.h"
#include "common/time_text.h"
#include "common/wall_time.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifndef MESHPROBE_BUILD_VERSION
#define MESHPROBE_BUILD_VERSION "1.0.0"
#endif
#ifndef MESHPROBE_BUILD_TIMESTAMP
#define MESHPROBE_BUILD_TIMESTAMP "2019-10-19T15:35:27+0000"
#endif

namespace mp::log {
namespace {

// One per process; level is atomic so enabled() needs no lock.
struct Logger {
    std::mutex mutex;  // guards sink, fatal handler and progressOpen, and serialises writes
    std::atomic<Level> level{Level::Info};
    Sink sink;
    FatalHandler onFatal;
    bool progressOpen = false;  // standard output ends inside a progress record
    // Where the descriptors go (detectJournal), known before the first line;
    // guarded by mutex, like the journal progress's last step and tenth shown.
    bool journalKnown = false;
    bool stderrJournal = false;
    bool stdoutJournal = false;
    // The counted progress's last step and highest tenth written; -1 means nothing shown yet for
    // the current task.
    std::size_t lastStep = 0;
    int tenthShown = -1;
};

Logger& logger() {
    static Logger* instance = new Logger();  // never destroyed: threads may log until _exit
    return *instance;
}

// Loops because write may take only part of the line; an error or zero-byte write drops the rest.
void writeStderr(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// How a level shows: its tag, its colour, and the syslog priority that
// journald reads from the start of a line (error and worse 3, warning 4,
// info 6, debug and trace 7).
struct LevelLook {
    const char* tag;
    int colour;
    const char* priority;
};

// Indexed by the enum's value, so the table must stay in Panic-to-Trace order, one entry each.
const LevelLook& lookOf(Level level) {
    static const LevelLook looks[] = {{"PANI", 31, "<3>"}, {"FATA", 31, "<3>"}, {"ERRO", 31, "<3>"},
                                      {"WARN", 33, "<4>"}, {"INFO", 36, "<6>"}, {"DEBU", 37, "<7>"},
                                      {"TRAC", 37, "<7>"}};
    return looks[static_cast<int>(level)];
}

// Caller holds the logger's lock.
void detectJournalLocked(Logger& l) {
    // Reads the environment each call, so a later detectJournal sees a changed variable or
    // redirected descriptor.
    const char* stream = std::getenv("JOURNAL_STREAM");
    l.stderrJournal = isJournalStream(STDERR_FILENO, stream);
    l.stdoutJournal = isJournalStream(STDOUT_FILENO, stream);
    l.journalKnown = true;
}

Logger& knownLogger() {
    Logger& l = logger();
    // Relies on the caller holding the mutex rather than locking itself.
    if (!l.journalKnown) detectJournalLocked(l);
    return l;
}

bool bareChar(unsigned char c) {
    // A value made only of these, the empty value included, prints unquoted.
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string nowTimestamp() {
    const auto now = wall_time::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return formatTimestamp(ms);
}

}  // namespace

Field f(std::string key, std::string_view value) { return {std::move(key), std::string(value)}; }
Field f(std::string key, const char* value) { return {std::move(key), std::string(value)}; }
Field f(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }
Field f(std::string key, std::int64_t value) { return {std::move(key), std::to_string(value)}; }
Field f(std::string key, std::uint64_t value) { return {std::move(key), std::to_string(value)}; }
Field f(std::string key, int value) { return {std::move(key), std::to_string(value)}; }
Field f(std::string key, unsigned value) { return {std::move(key), std::to_string(value)}; }

std::string formatTimestamp(std::int64_t epochMillis) { return localTimeText(epochMillis).text; }

std::string quoteIfNeeded(std::string_view value) {
    // E.g. abc-1.2 prints as is, while a b prints as "a b".
    if (std::all_of(value.begin(), value.end(), [](char c) { return bareChar(static_cast<unsigned char>(c)); }))
        return std::string(value);
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // Other control bytes become hex escapes, e.g. byte 1 becomes \x01; bytes 0x80 and
                // up are copied.
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through
                }
        }
    }
    out += '"';
    return out;
}

std::string formatLine(Level level, std::string_view timestamp, std::string_view message, Fields fields) {
    const int colour = lookOf(level).colour;
    const std::string on = "\x1b[" + std::to_string(colour) + "m";
    const std::string off = "\x1b[0m";

    // Only one trailing line feed is removed; inner ones stay raw in the message.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

    for (auto& fld : fields)
        if (fld.key == "level") fld.key = "fields.level";  // the line's own key keeps its name
    // Stable, so equal keys keep their given order; a context's field, appended last, sorts in by
    // its key.
    std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });

    std::string line;
    line.reserve(96 + message.size());
    line += on;
    line += lookOf(level).tag;
    line += off;
    line += '[';
    line += timestamp;
    line += "] ";
    line += message;
    // A 7-character message gets 37 spaces, then one more; each field adds its own leading space.
    if (message.size() < 44) line.append(44 - message.size(), ' ');
    line += ' ';
    for (const auto& fld : fields) {
        line += ' ';
        line += on;
        line += fld.key;
        line += off;
        line += '=';
        line += quoteIfNeeded(fld.value);
    }
    line += '\n';
    return line;
}

void setLevel(Level level) { logger().level.store(level); }
Level level() { return logger().level.load(); }
// Lower values are more severe: at Info (4), Error (2) is written and Debug (5) is not.
bool enabled(Level lvl) { return static_cast<int>(lvl) <= static_cast<int>(logger().level.load()); }

void detectJournal() {
    std::lock_guard lock(logger().mutex);
    detectJournalLocked(logger());
}

void setSink(Sink sink) {
    std::lock_guard lock(logger().mutex);
    logger().sink = std::move(sink);
}

void setFatalHandler(FatalHandler handler) {
    std::lock_guard lock(logger().mutex);
    logger().onFatal = std::move(handler);
}

namespace {

// What a fatal line tells the process's last hooks: its message and error.
std::string fatalReason(std::string_view message, const Fields& fields) {
    std::string why(message);
    for (const auto& fld : fields)
        if (fld.key == "error") why += " (" + fld.value + ")";
    return why;
}

}  // namespace

void write(Level lvl, std::string_view message, Fields fields) {
    if (!enabled(lvl)) return;
    const std::string why = lvl <= Level::Fatal ? fatalReason(message, fields) : std::string();
    // Formatting is done before locking, so the mutex covers only the writes.
    std::string line = formatLine(lvl, nowTimestamp(), message, std::move(fields));
    std::unique_lock lock(logger().mutex);
    Logger& l = knownLogger();
    // Closes an unfinished progress record first so this line starts on its own.
    if (l.progressOpen) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
        l.progressOpen = false;
    }
    if (l.sink) {
        l.sink(line);
    } else {
        // The prefix goes only to standard error, so a sink gets the bare format.
        if (l.stderrJournal) line.insert(0, lookOf(lvl).priority);
        writeStderr(line);
    }
    if (lvl > Level::Fatal) return;
    // Copied under the lock, because it then runs with the lock released.
    FatalHandler onFatal = logger().onFatal;
    if (!onFatal) {
        // The process ends with the lock held: the fatal line is its last
        // line, no other thread's line can follow it.
        process_end::exitNow(1, why);
    }
    // The mutex is not recursive, so a handler that logs would block on it if still held.
    lock.unlock();
    onFatal();
    // A returning handler still ends the process; only an exception thrown from it gets past.
    process_end::exitNow(1, why);
}

namespace {

// Caller holds the logger's lock.
void writeProgress(Logger& l, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // Text without a final line feed leaves the record open; both callers reject empty text, so
    // back() is valid.
    l.progressOpen = text.back() != '\n';
}

}  // namespace

void progress(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(logger().mutex);
    writeProgress(logger(), text);
}

void progress(std::string_view text, std::size_t step, std::size_t last) {
    if (text.empty()) return;
    std::lock_guard lock(logger().mutex);
    Logger& l = knownLogger();
    // Off the journal the record goes out as given, carriage return included.
    if (!l.stdoutJournal) {
        writeProgress(l, text);
        return;
    }
    // A step below the last one seen restarts the count, so the new task shows again.
    if (step < l.lastStep) l.tenthShown = -1;  // a new task
    l.lastStep = step;
    // E.g. step 12 of 39 gives 120/39 = 3; step 39 of 39, or any step when last is 0, gives 10.
    const int tenth = last == 0 || step >= last ? 10 : static_cast<int>(step * 10 / last);
    // Writes only when the tenth rises: after step 12 of 39, step 13 (also 3) is skipped.
    if (tenth <= l.tenthShown) return;
    l.tenthShown = tenth;
    // Without its carriage return and with a line feed, the record is stored as one plain line.
    if (text.front() == '\r') text.remove_prefix(1);
    writeProgress(l, std::string(text) + '\n');
}

void fatal(std::string_view msg, Fields fields) {
    write(Level::Fatal, msg, std::move(fields));
    ::_exit(1);  // not reached: write() ends the process
}

void Context::emit(Level lvl, std::string_view msg, Fields fields) const {
    if (!enabled(lvl)) return;
    // Appended after the caller's fields; formatLine sorts them anyway.
    fields.push_back(fixed_);
    write(lvl, msg, std::move(fields));
}

void Context::fatal(std::string_view msg, Fields fields) const {
    fields.push_back(fixed_);
    write(Level::Fatal, msg, std::move(fields));
    ::_exit(1);
}

void SetupLog(std::string_view levelText) {
    // Matching ignores case, so "WARN" and "Warning" both give warning.
    std::string lower;
    for (char c : levelText) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, Level> names[] = {
        {"panic", Level::Panic},     {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
        {"warning", Level::Warning}, {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace}};
    Level chosen = Level::Debug;  // an unknown level text selects debug
    for (const auto& [name, lvl] : names)
        if (lower == name) chosen = lvl;
    setLevel(chosen);
    // Done before the banner, so the banner gets the right prefix.
    detectJournal();
    write(Level::Info, "Brannoc Zigbee Adapter",
          {f("build", MESHPROBE_BUILD_VERSION), f("timestamp", MESHPROBE_BUILD_TIMESTAMP)});
}

const Context& ncp() {
    // Never deleted, like the logger, so it stays valid for lines written until the process ends.
    static const Context* c = new Context("service", "ncp");
    return *c;
}
const Context& zavo() {
    static const Context* c = new Context("service", "zavo");
    return *c;
}
const Context& startup() {
    // Its key matches the line's own level key, so formatLine prints it as fields.level.
    static const Context* c = new Context("level", "main");
    return *c;
}

}  // namespace mp::log
