#include "backend/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "backend/log/rotating_file.h"

namespace dirvane::log {
namespace {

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

void Print(std::string_view message) {
  std::string line = TimestampPrefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (s.sink) s.sink->Write(line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace dirvane::log
