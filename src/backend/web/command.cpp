#include "backend/web/command.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/header.h"
#include "backend/http/text.h"
#include "backend/http/websocket.h"
#include "backend/log/log.h"
#include "backend/process/process.h"
#include "backend/runner/parser.h"
#include "backend/sandbox/sandbox.h"
#include "backend/strings/strings.h"
#include "backend/web/handlers.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

constexpr std::string_view kCmdNotAllowed = "Command not allowed.";
constexpr std::string_view kTooManyCommands = "Too many commands running: at most ";
constexpr std::string_view kTimeLimitReached = "Command ended: it ran longer than ";
// A command line is typed by hand; a larger message is no command.
constexpr std::size_t kMaxCommandBytes = 64 * 1024;
// A longer output line ends the sending; the rest of the output is read and dropped.
constexpr std::size_t kMaxLineBytes = 65535;
// Standard error waits in memory until standard output ends; beyond this it is dropped.
constexpr std::size_t kStderrBudget = 1 << 20;
constexpr std::string_view kStderrDropped =
    "[standard error exceeded 1 MiB; the rest was discarded]";
// How long a program gets to end on SIGTERM once its terminal is gone.
constexpr std::chrono::milliseconds kTerminateGrace{2000};
// How often a run with nothing to read looks whether the client is still there.
constexpr int kPollMillis = 200;
// How often a run whose output has ended looks whether the program has, where the kernel has
// no pidfd to say so.
constexpr int kExitPollMillis = 5;

// Ends the connection after a failure, logging the connection's own address.
void wsErr(http::WebSocket& ws, const http::Request& r, int status, const errors::Error& err) {
  log::Print(r.Path() + ": " + std::to_string(status) + " " + r.RemoteAddr() + " " + err.message());
  if (errors::Error e = ws.WriteClose(1011, http::StatusText(status)); !e.ok()) {
    log::Print(r.Path() + ": " + e.message());
  }
}

// Sends one message; a failure ends the connection through wsErr.
bool SendOrFail(http::WebSocket& ws, const http::Request& r, std::string_view text) {
  if (errors::Error err = ws.WriteText(text); !err.ok()) {
    wsErr(ws, r, 500, err);
    return false;
  }
  return true;
}

// Splits one output stream into lines and hands each to the run, without its LF or CR LF.
class Lines {
 public:
  // Appends `data`, calling `emit` for each completed line. Gives false once a line was too
  // long; from then on nothing is emitted.
  template <typename Emit>
  bool Feed(std::string_view data, bool* too_long, Emit&& emit) {
    buf_.append(data);
    std::size_t start = 0;
    while (!*too_long) {
      std::size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (line.size() > kMaxLineBytes) {
        *too_long = true;
        break;
      }
      emit(line);
    }
    buf_.erase(0, start);
    if (*too_long || buf_.size() > kMaxLineBytes + 1) {
      if (buf_.size() > kMaxLineBytes + 1) *too_long = true;
      buf_.clear();
    }
    return !*too_long;
  }

  // The stream ended: a last line without a line end still counts.
  template <typename Emit>
  void Finish(bool* too_long, Emit&& emit) {
    if (!*too_long && !buf_.empty()) {
      std::string_view line(buf_);
      if (line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLineBytes) {
        *too_long = true;
      } else {
        emit(line);
      }
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

enum class RunEnd { kDone, kClientGone, kTimeLimit };

// Streams the program's output to the client: standard output as it comes, standard error
// kept in memory meanwhile and sent once standard output has ended. Both pipes are read all
// the time, so a program that fills one of them never stalls. The client's side is watched
// too: when it leaves, the run ends at once.
RunEnd Stream(http::WebSocket& ws, const http::Request& r, process::Process& proc,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  int out_fd = proc.stdout_fd();
  int err_fd = proc.stderr_fd();
  Lines out_lines;
  Lines err_lines;
  bool too_long = false;
  bool out_open = true;
  bool err_open = true;
  std::string held;  // standard error while standard output is open
  bool held_dropped = false;
  bool gone = false;
  const bool marked = ws.Subprotocol() == kStreamsSubprotocol;
  auto write = [&](std::string_view line, bool from_stderr) {
    if (gone) return;
    errors::Error err = from_stderr && marked ? ws.WriteBinary(line) : ws.WriteText(line);
    if (!err.ok()) {
      log::Print(r.Path() + ": " + err.message());
      gone = true;  // nobody reads what follows; the program is ended below
    }
  };
  auto send = [&](std::string_view line) { write(line, false); };
  auto send_err = [&](std::string_view line) { write(line, true); };
  char buf[64 * 1024];
  while (!gone) {
    if (!out_open && !err_open && proc.Exited()) break;
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, ws_i = -1;
    if (out_open) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (int h = ws.PollHandle(); h >= 0) {
      ws_i = static_cast<int>(n);
      fds[n++] = {h, POLLIN, 0};
    }
    int wait = kPollMillis;
    if (!out_open && !err_open) {
      // Only the program's end is awaited now: its pidfd says so at once.
      if (proc.exit_fd() >= 0) {
        fds[n++] = {proc.exit_fd(), POLLIN, 0};
      } else {
        wait = kExitPollMillis;
      }
    }
    if (deadline.has_value()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return RunEnd::kTimeLimit;
      wait = static_cast<int>(std::min<std::int64_t>(wait, left.count()));
    }
    int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) break;
    if (ws.PeerGone()) {
      gone = true;
      break;
    }
    if (ready <= 0) continue;
    if (ws_i >= 0 && (fds[ws_i].revents != 0 || ws.HasBuffered())) {
      // One command per connection: whatever the client sends now is not run. Reading it
      // answers pings and notices a close frame.
      if (!ws.Read().ok()) {
        gone = true;
        break;
      }
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      ssize_t got = ::read(out_fd, buf, sizeof buf);
      if (got > 0) {
        out_lines.Feed(std::string_view(buf, static_cast<std::size_t>(got)), &too_long, send);
      } else if (got == 0 || errno != EINTR) {
        out_open = false;
        out_lines.Finish(&too_long, send);
        // Standard output has ended: what standard error said so far goes out now.
        err_lines.Feed(held, &too_long, send_err);
        held.clear();
        held.shrink_to_fit();
        if (held_dropped) {
          if (!err_open) err_lines.Finish(&too_long, send_err);
          if (!too_long) send_err(kStderrDropped);
          too_long = true;  // the rest of standard error is dropped, as announced
        } else if (!err_open) {
          err_lines.Finish(&too_long, send_err);
        }
      }
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      ssize_t got = ::read(err_fd, buf, sizeof buf);
      if (got > 0) {
        std::string_view data(buf, static_cast<std::size_t>(got));
        if (out_open) {
          if (!held_dropped && held.size() + data.size() <= kStderrBudget) {
            held.append(data);
          } else if (!held_dropped) {
            // Keep whole lines only, so the notice follows the last line that fits.
            held.append(data.substr(0, kStderrBudget - held.size()));
            std::size_t nl = held.rfind('\n');
            held.resize(nl == std::string::npos ? 0 : nl + 1);
            held_dropped = true;
          }
        } else {
          err_lines.Feed(data, &too_long, send_err);
        }
      } else if (got == 0 || errno != EINTR) {
        err_open = false;
        if (!out_open) err_lines.Finish(&too_long, send_err);
      }
    }
  }
  return gone ? RunEnd::kClientGone : RunEnd::kDone;
}

}  // namespace

bool SameOrigin(const http::Request& r) {
  if (!r.Headers().Has("Origin")) return true;
  std::string_view origin = r.Header("Origin");
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && http::EqualFold(host, r.Host());
}

HandlerResult commandsHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  http::WebSocketOptions options;
  options.read_message_max = kMaxCommandBytes;
  options.check_origin = SameOrigin;
  options.subprotocols = {std::string(kStreamsSubprotocol)};
  errors::Result<std::unique_ptr<http::WebSocket>> upgraded = w.UpgradeWebSocket(r, options);
  // The websocket layer has refused the client already; the status is the log line's.
  if (!upgraded.ok()) return Mapped(upgraded.error(), ErrorSite::kServer);
  http::WebSocket& ws = **upgraded;

  std::string raw;
  while (raw.empty()) {
    errors::Result<std::string> message = ws.Read();
    if (!message.ok()) {
      wsErr(ws, r, 500, message.error());
      return {};
    }
    raw = std::string(strings::TrimSpace(*message));
  }

  // Split only: whether the program exists is looked into once the user may run it, so a user
  // without the permission learns nothing of which programs there are.
  errors::Result<std::vector<std::string>> command = runner::CommandWords(*d.settings, raw);
  if (!command.ok()) {
    (void)SendOrFail(ws, r, command.error().message());
    return {};
  }
  // Without a working sandbox commands are off, as if the run had disabled them.
  // Deliberate: see docs/BEHAVIOUR.md, "The terminal's sandbox".
  const bool enabled = d.server->EnableExec && d.sandbox != nullptr && d.sandbox->host;
  // Deliberate: see docs/BEHAVIOUR.md, "The terminal checks its rights first".
  if (!CommandAllowed(enabled, *d.user, command->front())) {
    (void)SendOrFail(ws, r, kCmdNotAllowed);
    return {};
  }
  // The directory is a path like any other the user names: what the rules hide cannot be
  // looked into by running a listing there.
  if (!d.Check(r.Path())) {
    wsErr(ws, r, refusalStatus(Refusal::kForbidden), errors::ErrPermissionDenied);
    return {};
  }

  sandbox::Request box = sandbox::ForUser(*d.user, *d.settings);
  box.dir = r.Path();
  box.command = std::move(command).value();
  errors::Result<std::vector<std::string>> argv = sandbox::BuildArgs(*d.sandbox->host, box);
  if (!argv.ok()) {
    if (errors::IsPermissionDenied(argv.error())) {
      (void)SendOrFail(ws, r, argv.error().message());
    } else {
      wsErr(ws, r, 500, argv.error());
    }
    return {};
  }
  // Deliberate: see docs/BEHAVIOUR.md, "Terminals refused, capped and timed".
  const std::uint64_t cap = d.settings->Exec.MaxPerUser;
  std::optional<sandbox::UserSlots::Slot> slot = d.sandbox->slots.Take(d.user->ID, cap);
  if (!slot.has_value()) {
    (void)SendOrFail(ws, r, std::string(kTooManyCommands) + std::to_string(cap) + " for one user.");
    return {};
  }

  process::ProcessSpec launch;
  launch.argv = std::move(argv).value();
  // The sandbox sets the command's whole environment; bubblewrap itself needs none.
  launch.env = {};
  launch.stdin_mode = process::Stdio::kNull;
  launch.stdout_mode = process::Stdio::kPipe;
  launch.stderr_mode = process::Stdio::kPipe;
  launch.new_process_group = true;
  errors::Result<process::Process> started = process::Process::Start(launch);
  if (!started.ok()) {
    wsErr(ws, r, 500, started.error());
    return {};
  }
  process::Process proc = std::move(started).value();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::uint64_t limit = d.settings->Exec.TimeLimit;
  if (limit > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);

  switch (Stream(ws, r, proc, deadline)) {
    case RunEnd::kClientGone:
      // No program outlives its terminal: bubblewrap's end takes its namespace with it.
      proc.Terminate(kTerminateGrace);
      log::Print(r.Path() + ": " + r.RemoteAddr() + " left; command ended");
      return {};
    case RunEnd::kTimeLimit:
      proc.Terminate(kTerminateGrace);
      if (SendOrFail(ws, r, std::string(kTimeLimitReached) + std::to_string(limit) + " s.")) {
        wsErr(ws, r, 500, errors::Error::Message("time limit reached"));
      }
      return {};
    case RunEnd::kDone:
      break;
  }
  if (errors::Error err = proc.Wait(); !err.ok()) wsErr(ws, r, 500, err);
  return {};
}

}  // namespace dirvane::web
