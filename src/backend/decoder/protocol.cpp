/*
 * Passes jobs and replies as raw structs over a stream socket, which keeps no message borders. A
 * job leaves in one sendmsg with the file's descriptor beside it and is taken in by one recvmsg. A
 * reply is a 16-byte head followed by as many bytes as its length says, so a reader needs the
 * head, checked by CheckReplyHead, before it can size the ReadFull of the payload.
 */
#include "backend/decoder/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dirvane::decoder {
namespace {

// send may take fewer bytes than offered, so the loop advances until none are left; an empty
// payload succeeds at once. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
// SIGPIPE.
errors::Error WriteFull(int sock, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(sock, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::Host(errno, "send", "");
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

errors::Error CheckReplyHead(const ReplyHead& head) {
  if (head.outcome > static_cast<std::uint32_t>(Outcome::kFailed)) {
    return errors::Error::Message("preview decoder sent an unknown outcome " +
                                  std::to_string(head.outcome));
  }
  // Exactly 67108864 bytes (64 MiB) still pass; one more is refused.
  if (head.length > kMaxReply) {
    return errors::Error::Message("preview decoder sent " + std::to_string(head.length) +
                                  " bytes, more than " + std::to_string(kMaxReply));
  }
  return {};
}

errors::Error SendJob(int sock, const Job& job, int fd) {
  msghdr msg{};
  iovec iov{const_cast<Job*>(&job), sizeof job};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  while (true) {
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof job)) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Error::Host(errno, "sendmsg", "");
    // A partial send is not resumed: the descriptor has already gone with the first bytes.
    return errors::Error::Message("preview job cut short");
  }
}

errors::Result<bool> ReceiveJob(int sock, Job* job, int* fd) {
  *fd = -1;
  msghdr msg{};
  iovec iov{job, sizeof *job};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_WAITALL asks for the whole struct even if it arrives in pieces.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  if (n < 0) return errors::Error::Host(errno, "recvmsg", "");
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
        cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(fd, CMSG_DATA(cm), sizeof *fd);
    }
  }
  // The descriptor is stored before this check, so *fd may be open even when an error is returned.
  if (n != static_cast<ssize_t>(sizeof *job) || (msg.msg_flags & MSG_CTRUNC) != 0) {
    return errors::Error::Message("preview job cut short");
  }
  return true;
}

errors::Error SendReply(int sock, Outcome outcome, std::string_view payload) {
  ReplyHead head;
  head.outcome = static_cast<std::uint32_t>(outcome);
  head.length = payload.size();
  DV_RETURN_IF_ERROR(WriteFull(sock, &head, sizeof head));
  return WriteFull(sock, payload.data(), payload.size());
}

errors::Error ReadFull(int sock, void* out, std::size_t length,
                       std::chrono::steady_clock::time_point deadline) {
  char* p = static_cast<char*>(out);
  while (length > 0) {
    // The deadline is absolute, so bytes trickling in do not extend it. The cast drops fractions:
    // 1.7 ms left becomes 1 and poll waits up to 2, while 0.4 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ErrTimedOut;
    pollfd pfd{sock, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errors::Error::Host(errno, "poll", "");
    if (ready == 0) continue;  // the deadline is checked above
    // Should the readiness prove false, MSG_DONTWAIT yields EAGAIN and the loop goes back to the
    // deadline instead of blocking past it.
    const ssize_t n = ::recv(sock, p, length, MSG_DONTWAIT);
    if (n == 0) return ErrEnded;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return ErrEnded;
      return errors::Error::Host(errno, "recv", "");
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace dirvane::decoder
