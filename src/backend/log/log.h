// The process-wide logger. Every line starts with the local date and time
// ("2006/01/02 15:04:05 ") followed by the message; there are no levels. Until a destination is
// chosen at start-up, lines go to standard error. Messages often carry text from outside (request
// paths, file names, error texts), so every line is made safe on its way out: a message can never
// start a line of its own or send control sequences to a terminal.
#ifndef DIRVANE_BACKEND_LOG_LOG_H_
#define DIRVANE_BACKEND_LOG_LOG_H_

#include <memory>
#include <string>
#include <string_view>

#include "backend/errors/errors.h"

namespace dirvane::log {

// Where log lines go. Write receives whole lines, newline included, one call per line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Replaces the destination; nullptr discards all output.
void SetSink(std::unique_ptr<Sink> sink);

// Chooses the destination by name: "stdout", "stderr", "" (discard) or the path of a rotating
// log file (100 MB per file, rotated files kept 14 days, at most 10 of them), created with mode
// 0640.
errors::Error SetDestination(std::string_view destination);

// Writes one line (a newline is added when the message lacks one). Control characters and bytes
// that are not UTF-8 inside the message are written escaped, as by Escape.
void Print(std::string_view message);

// `text` with every control character and invalid UTF-8 byte spelled out: "\n", "\r" and "\t"
// for those three, "\x1b" style for the other C0 controls, DEL and stray bytes, "\u0085" style
// for C1 controls; a backslash itself stays as it is. Valid text without controls is unchanged.
std::string Escape(std::string_view text);

// Writes one line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// The prefix of a line written now: local "YYYY/MM/DD HH:MM:SS ".
std::string TimestampPrefix();

}  // namespace dirvane::log

#endif  // DIRVANE_BACKEND_LOG_LOG_H_
