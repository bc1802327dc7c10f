// The process-wide structured logger and the per-component contexts.
//
// One line per event on standard error:
//   <colour>TAG<reset>[time] message-padded-to-44  key=value ...
// When standard error is the journal (common/journal_stream.h), each line
// starts with the syslog priority that journald takes from it and strips:
// "<3>" error and fatal, "<4>" warning, "<6>" info, "<7>" debug and trace;
// anywhere else the bytes are exactly the line above.
// Lines are formatted and written whole under one lock, so lines of
// different threads never interleave. A fatal line ends the process at once
// with status 1 (flush, then _exit): nothing after it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mp::log {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// A field's value is kept as the text it prints as.
struct Field {
    std::string key;
    std::string value;
};
using Fields = std::vector<Field>;

Field f(std::string key, std::string_view value);
Field f(std::string key, const char* value);
Field f(std::string key, bool value);
Field f(std::string key, std::int64_t value);
Field f(std::string key, std::uint64_t value);
Field f(std::string key, int value);
Field f(std::string key, unsigned value);

// Sets the level and formatter options and writes the banner.
void SetupLog(std::string_view levelText);

void setLevel(Level level);
Level level();
bool enabled(Level level);

// Looks (again) whether standard output and error are the journal: done
// before the first line is written and by SetupLog; tests call it after
// redirecting a descriptor.
void detectJournal();

// Where finished lines go; standard error by default. Tests capture lines here.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

// Runs after a fatal line is written, on the thread that wrote it and without
// the logger's lock (the scan tool prints what it gathered); the process then
// ends as without one (the process's last hooks, _exit(1)). Tests may throw
// from it to check fatal paths in-process.
using FatalHandler = std::function<void()>;
void setFatalHandler(FatalHandler handler);

// Writes one line through the process logger (no component field).
void write(Level level, std::string_view message, Fields fields = {});

// Writes the upload's progress text to standard output. A progress record
// ("\r12 - 39 Sending frame..") has no line end: on a terminal the next one
// overwrites it. Where standard output and error are one stream (journald),
// a log line written after such a record would land inside it, so the next
// log line first ends the open record with a line feed on standard output;
// both writes are made under the logger's lock.
void progress(std::string_view text);

// A record of a task's progress at `step` of `last` ("\r12 - 39 Sending
// frame.."), written as progress(text) does. When standard output is the
// journal, where a record rewritten in place is stored as one unreadable
// blob, it is written instead as a plain line (without its carriage return)
// for the first step, each time the task passes another tenth, and for the
// last step; a step below the previous one starts a new task.
void progress(std::string_view text, std::size_t step, std::size_t last);

// Formats one line without writing it; exposed for tests of the layout.
std::string formatLine(Level level, std::string_view timestamp, std::string_view message, Fields fields);
std::string formatTimestamp(std::int64_t epochMillis);  // local time, trimmed fraction
std::string quoteIfNeeded(std::string_view value);

// A component's log context: one fixed field added to every line.
class Context {
public:
    Context(std::string key, std::string value) : fixed_{std::move(key), std::move(value)} {}

    void trace(std::string_view msg, Fields fields = {}) const { emit(Level::Trace, msg, std::move(fields)); }
    void debug(std::string_view msg, Fields fields = {}) const { emit(Level::Debug, msg, std::move(fields)); }
    void info(std::string_view msg, Fields fields = {}) const { emit(Level::Info, msg, std::move(fields)); }
    void warn(std::string_view msg, Fields fields = {}) const { emit(Level::Warning, msg, std::move(fields)); }
    void error(std::string_view msg, Fields fields = {}) const { emit(Level::Error, msg, std::move(fields)); }
    [[noreturn]] void fatal(std::string_view msg, Fields fields = {}) const;

private:
    void emit(Level level, std::string_view msg, Fields fields) const;
    Field fixed_;
};

// The three component contexts.
const Context& ncp();      // service=ncp: NCP link, SoC, service and interview
const Context& zavo();     // service=zavo: the adapter's messaging service
const Context& startup();  // level=main: the start-up sequence (prints as fields.level=main)

// Lines without fields (the messaging library's own lines).
inline void debug(std::string_view msg) { write(Level::Debug, msg); }
inline void info(std::string_view msg) { write(Level::Info, msg); }
inline void warn(std::string_view msg) { write(Level::Warning, msg); }
inline void error(std::string_view msg) { write(Level::Error, msg); }
[[noreturn]] void fatal(std::string_view msg, Fields fields = {});

}  // namespace mp::log
