// Where the runner, the thread helper and the jobs they run report what went wrong (a job that
// threw, a job refused, a thread that did not start or outlived its deadline): each owner names
// its own log (the installer's application log, the analytics SDK's log), or none.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace jobs {

enum class Severity { kWarning, kError };

// `where` is the place in this library that logs.
using LogSink = void (*)(Severity severity, std::string_view text, const std::source_location& where);

inline void Log(LogSink sink, Severity severity, std::string_view text,
                const std::source_location& where = std::source_location::current()) {
  if (sink) sink(severity, text, where);
}

// Runs a piece of work so that an exception it throws ends only that work: the exception is
// logged as "<name>: <kind> failed: <what>" and goes no further.
template <class Fn>
void RunLogged(std::string_view name, std::string_view kind, LogSink sink, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    Log(sink, Severity::kError, std::string(name) + ": " + std::string(kind) + " failed: " + e.what());
  } catch (...) {
    Log(sink, Severity::kError, std::string(name) + ": " + std::string(kind) + " failed with an unknown exception");
  }
}

}  // namespace jobs
