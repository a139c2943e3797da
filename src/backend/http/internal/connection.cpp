#include "backend/http/internal/connection.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/http/internal/timing.h"
#include "backend/http/text.h"
#include "backend/log/log.h"

namespace dirvane::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// A read buffer grown beyond this (by a streamed body) is given back before the connection
// parks, so thousands of idle connections do not each keep a large one.
constexpr std::size_t kParkedBufferLimit = 16 * 1024;
constexpr std::size_t kHeadReadSize = 1024;

}  // namespace

Connection::Next Connection::ServeOne() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
  beast::error_code ec;
  // Beast reads as much as the buffer has room for, and at least 512 bytes: a head carrying a
  // token is larger than that, and would take two reads.
  if (buffer_.capacity() - buffer_.size() < kHeadReadSize) {
    buffer_.reserve(buffer_.size() + kHeadReadSize);
  }
  bhttp::read_header(stream_, buffer_, *parser_, ec);
  if (ec) {
    if (TimedOut()) {
      // A client that began a request hears why it ends; an idle one is just closed.
      ConnWatch* w = conn_->watch();
      if (w->phase() == ConnWatch::Phase::kHead) WriteError(408);
      return Next::kClose;
    }
    if (stream_.failed() || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == bhttp::error::partial_message) {
      // The client closed its side (or the connection failed): nothing more can arrive.
      peer_done_ = true;
      return Next::kClose;
    }
    WriteError(ec == bhttp::error::header_limit ? 431 : 400);
    return Next::kClose;
  }

  Enter(ConnWatch::Phase::kRequest);
  auto& msg = parser_->get();
  request_.Reset();
  request_.method_.assign(msg.method_string().data(), msg.method_string().size());
  request_.version_ = static_cast<int>(msg.version());
  for (const auto& field : msg) {
    request_.headers_.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                          std::string_view(field.value().data(), field.value().size()));
  }
  request_.remote_addr_ = remote_addr_;
  if (!request_.ParseTarget(std::string_view(msg.target().data(), msg.target().size())).ok()) {
    WriteError(400);
    return Next::kClose;
  }
  if (request_.host_.empty()) {
    std::vector<std::string_view> hosts = request_.headers_.Values("Host");
    if ((hosts.empty() && request_.version_ >= 11) || hosts.size() > 1) {
      WriteError(400, hosts.empty() ? "missing required Host header" : "too many Host headers");
      return Next::kClose;
    }
    if (!hosts.empty()) request_.host_.assign(hosts.front());
  }
  direct_remaining_.reset();
  if (msg.chunked()) {
    request_.content_length_ = -1;
  } else {
    request_.content_length_ = static_cast<std::int64_t>(parser_->content_length().value_or(0));
    if (!parser_->is_done()) direct_remaining_ = parser_->content_length().value_or(0);
  }
  expect_continue_ = sent_continue_ = false;
  read_error_ = {};
  std::string_view expect = request_.Header("Expect");
  if (EqualFold(expect, "100-continue")) {
    expect_continue_ = request_.version_ >= 11 && !parser_->is_done();
  } else if (!expect.empty()) {
    WriteError(417);
    return Next::kClose;
  }
  request_.body_ = this;

  response_.Reset(request_.version_, msg.keep_alive(), request_.method_ == "HEAD");
  (*handler_)(response_, request_);
  response_.Finish();
  if (!SettleBody()) return Next::kClose;
  return response_.WantsClose() ? Next::kClose : Next::kContinue;
}

void Connection::Run() {
  if (!started_) {
    started_ = true;
    if (errors::Error err = conn_->Start(); !err.ok()) {
      // A client that never finished its handshake in time, or was closed to make room, is no
      // news worth a log line.
      ConnWatch* w = conn_->watch();
      if (w == nullptr || !(w->TimedOut() || w->Evicted())) {
        log::Print("http: TLS handshake error from " + conn_->RemoteAddr() + ": " + err.message());
      }
      End();
      return;
    }
    remote_addr_ = conn_->RemoteAddr();
  }
  while (true) {
    Next next = Next::kClose;
    try {
      next = ServeOne();
    } catch (const std::exception& e) {
      log::Print("http: panic serving " + remote_addr_ + ": " + e.what());
      response_.Abort();
    } catch (...) {
      log::Print("http: panic serving " + remote_addr_ + ": unknown exception");
      response_.Abort();
    }
    if (next == Next::kClose) break;
    // A pipelined request already read is due a fixed time from now; otherwise the next one is
    // waited for as long as a connection may idle, and then due a fixed time after its first
    // byte. (The first request's head is due a fixed time after accept.)
    if (buffer_.size() > 0) {
      Enter(ConnWatch::Phase::kHead);
      continue;
    }
    Enter(ConnWatch::Phase::kIdle);
    if (Park()) return;
  }
  End();
}

bool Connection::Park() {
  if (!conn_->CanPark() || conn_->Handle() < 0) return false;
  // What the last request held is of no use to the next one; an idle connection keeps only
  // what it cannot do without.
  parser_.reset();
  if (buffer_.capacity() > kParkedBufferLimit && buffer_.size() == 0) buffer_.shrink_to_fit();
  if (ConnWatch* w = conn_->watch()) w->Park();
  return Poller::Get().Park(conn_->Handle(), this, &slot_).ok();
}

void Connection::Start() {
  if (!started_ && Park()) return;
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& e) {
    log::Print(std::string("http: cannot serve a connection: ") + e.what());
    End();
  }
}

void Connection::End() {
  // Clients may take their time to close their side; the wait for them holds no worker. A
  // connection closed to make room was idle and is shut both ways already: nothing of it is
  // left to protect, and its descriptor is wanted back at once.
  ConnWatch* watch = conn_->watch();
  // Nor is there anything to wait for from a client that closed its side.
  if (!peer_done_ && !(watch != nullptr && watch->Evicted()) && conn_->CanPark() &&
      conn_->StartFarewell()) {
    lingering_ = true;
    linger_until_ = std::chrono::steady_clock::now() + kFarewellLinger;
    if (watch != nullptr) watch->Linger(kFarewellLinger);
    if (Poller::Get().Park(conn_->Handle(), this, &slot_).ok()) return;
  }
  Finish();
}

void Connection::Linger() {
  if (!conn_->DiscardInput() && std::chrono::steady_clock::now() < linger_until_ &&
      Poller::Get().Park(conn_->Handle(), this, &slot_).ok()) {
    return;
  }
  Finish();
}

void Connection::Finish() {
  Poller::Get().Forget(conn_->Handle(), &slot_);
  conn_->Close();
  delete this;
}

void StartConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const HttpHandler> handler) {
  // Nothing may escape: the connection is gone at this point.
  try {
    (new Connection(std::move(conn), std::move(handler)))->Start();
  } catch (...) {
  }
}

}  // namespace dirvane::http::internal
