/*
 * Turns each message into one escaped, timestamped line and hands it to the current sink. Print
 * builds the line first, then holds the mutex while the sink writes, so lines reach the sink one
 * at a time and SetSink cannot destroy a sink in use. That mutex is not recursive: a sink must not
 * log from its Write or its destructor.
 */
#include "backend/log/log.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "backend/log/rotating_file.h"
#include "backend/strings/strings.h"

namespace dirvane::log {
namespace {

// Borrows the descriptor and does not close it. Short writes are continued; on an error other than
// an interruption the rest of the line is dropped silently.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

struct State {
  std::mutex mu;
  std::unique_ptr<Sink> sink = std::make_unique<FdSink>(STDERR_FILENO);
};

constexpr char kHex[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Bytes from 0x80 up count too, so valid UTF-8 takes the slower path in Escape even though it may
// come out unchanged.
bool NeedsEscape(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return false;
}

State& GetState() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

}  // namespace

void SetSink(std::unique_ptr<Sink> sink) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

errors::Error SetDestination(std::string_view destination) {
  if (destination == "stdout") {
    SetSink(std::make_unique<FdSink>(STDOUT_FILENO));
  } else if (destination == "stderr") {
    SetSink(std::make_unique<FdSink>(STDERR_FILENO));
  } else if (destination.empty()) {
    SetSink(nullptr);
  } else {
    // Nothing is opened yet: the file is opened by its first Write, so a bad path shows up there
    // and not in this function's result.
    SetSink(std::make_unique<RotatingFile>(std::string(destination), RotatingFile::Options{}));
  }
  return {};
}

std::string TimestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string Escape(std::string_view text) {
  if (!NeedsEscape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendByteEscape(out, c);
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = strings::DecodeUtf8(text, &cp);
    if (n == 0) {
      // Only one byte is consumed, and decoding resumes at the next: a truncated "\xe2\x82" comes
      // out as two separate escapes.
      AppendByteEscape(out, c);
      text.remove_prefix(1);
    } else if (cp < 0xa0) {
      // C1 controls: some terminals act on them as they do on ESC sequences.
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
      text.remove_prefix(n);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

void Print(std::string_view message) {
  // One trailing newline ends the line; any other stays visible as "\n" so that nothing from
  // a request can begin a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = TimestampPrefix();
  line.append(Escape(message));
  line.push_back('\n');
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.sink) s.sink->Write(line);
}

void Fatal(std::string_view message) {
  Print(message);
  // _Exit skips exit handlers and the flushing of stdio buffers, so pending standard output has to
  // be flushed by hand.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace dirvane::log
