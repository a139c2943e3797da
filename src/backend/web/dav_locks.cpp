#include "backend/web/dav_locks.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "backend/dav/href.h"
#include "backend/dav/ifheader.h"
#include "backend/dav/lockxml.h"
#include "backend/files/operations.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/text.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"
#include "backend/web/utils.h"

namespace dirvane::web::davlocks {

namespace {

namespace slashpath = fileutils::slashpath;

constexpr std::string_view kXmlType = "application/xml; charset=utf-8";

std::string MountOf(const Data& d) {
  return (d.server != nullptr ? d.server->BaseURL : std::string()) + std::string(kMount);
}

std::string HostPath(const Data& d, std::string_view view) { return d.user->FullPath(view); }

// The view path of a host path, when it lies in the user's view.
std::optional<std::string> ViewOf(const Data& d, std::string_view host) {
  const std::string root = d.user->FullPath("/");
  if (!slashpath::Within(root, host)) return std::nullopt;
  std::string_view rest = host.substr(std::min(host.size(), root == "/" ? 0 : root.size()));
  return slashpath::CleanAbs(rest);
}

// The view path the request's own URL names: its decoded path without the mount point.
std::string RequestPath(const http::Request& r, const Data& d) {
  auto parsed = boost::urls::parse_uri_reference(r.Target());
  if (!parsed) return "/";
  std::string path = slashpath::CleanAbs(parsed->path());
  const std::string mount = slashpath::CleanAbs(MountOf(d));
  if (slashpath::Within(mount, path)) path = slashpath::CleanAbs(path.substr(mount.size()));
  return path;
}

// The If header, when the request has one; nullopt without, an error when it is malformed.
errors::Result<std::optional<dav::IfHeader>> IfOf(const http::Request& r, const Data& d) {
  std::string_view text = r.Header("If");
  if (text.empty()) return std::optional<dav::IfHeader>();
  DV_ASSIGN_OR_RETURN(dav::IfHeader header, dav::ParseIf(text, MountOf(d)));
  return std::optional<dav::IfHeader>(std::move(header));
}

// What the If header may know of a view path: nothing of a path the rules hide.
dav::Resolver ResolverFor(const Data& d, dav::LockManager& locks) {
  return [&d, &locks](std::string_view path) {
    dav::ResourceState state;
    if (!d.Check(path)) return state;
    if (errors::Result<fileutils::FileStat> st = d.user->Fs->Stat(path); st.ok()) {
      state.exists = true;
      state.etag = files::ETagOf(*st);
    }
    for (const dav::Lock& l : locks.Covering(HostPath(d, path))) state.tokens.push_back(l.token);
    return state;
  };
}

// Evaluates the If header: 0 when it holds or is absent (with the tokens it submits), 400 or
// 412 otherwise.
int EvaluateIf(const http::Request& r, Data& d, dav::LockManager& locks,
               std::string_view request_path, std::vector<std::string>* submitted) {
  errors::Result<std::optional<dav::IfHeader>> header = IfOf(r, d);
  if (!header.ok()) return 400;
  if (!header->has_value()) return 0;
  return dav::Evaluate(**header, request_path, ResolverFor(d, locks), submitted) ? 0 : 412;
}

HandlerResult AnswerXml(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", std::string(kXmlType));
  w.WriteHeader(status);
  return {0, w.Write(body)};
}

// The href of a lock's root as this user sees it; the request's own href when the root lies
// outside the user's view (another account's lock on a folder above this scope).
std::string RootHref(const Data& d, const dav::Lock& lock, std::string_view fallback) {
  std::optional<std::string> view = ViewOf(d, lock.root);
  return view ? HrefOf(d, *view) : std::string(fallback);
}

HandlerResult Refresh(http::ResponseWriter& w, const http::Request& r, Data& d,
                      dav::LockManager& locks, std::string_view path, std::string_view href,
                      std::int64_t timeout) {
  errors::Result<std::optional<dav::IfHeader>> header = IfOf(r, d);
  if (!header.ok()) return Refuse(Refusal::kMalformed, header.error());
  if (!header->has_value()) {
    return Refuse(Refusal::kMalformed, errors::Error::Message("a LOCK without a body or If"));
  }
  const std::string host = HostPath(d, path);
  for (const std::string& token : (*header)->Tokens()) {
    errors::Result<dav::Lock> lock = locks.Refresh(token, host, d.user->ID, timeout);
    if (lock.ok()) {
      return AnswerXml(w, 200,
                       dav::LockAnswer(*lock, RootHref(d, *lock, href), strings::NowUnix()));
    }
  }
  return Refuse(Refusal::kPrecondition, errors::Error::Message("no lock of the If header here"));
}

// A new name's parent must be a folder that is there.
bool ParentIsFolder(const Data& d, std::string_view path) {
  errors::Result<fileutils::FileStat> parent = d.user->Fs->Stat(slashpath::Dir(path));
  return parent.ok() && parent->IsDir();
}

// The hrefs of the locked resources among `targets` (and below the recursive ones) for which
// `tokens` hold no lock of this user. Each locked resource needs one of its locks: shared locks
// on one root are passed by any holder's own token.
std::vector<std::string> BlockedRoots(const http::Request& r, const Data& d,
                                      dav::LockManager& locks, std::span<const Target> targets,
                                      const std::vector<std::string>& tokens) {
  // A DELETE, and a MOVE of its own URL, take the request's resource out of its folder.
  const bool removes = r.Method() == "DELETE" || r.Method() == "MOVE";
  const std::string self = removes ? RequestPath(r, d) : std::string();
  auto passed = [&](const dav::Lock& l) {
    return l.user == d.user->ID && std::find(tokens.begin(), tokens.end(), l.token) != tokens.end();
  };
  std::vector<std::string> blocked;
  for (const Target& target : targets) {
    const std::string host = HostPath(d, target.path);
    std::vector<dav::Lock> found = locks.Covering(host);
    if (target.recursive) {
      for (dav::Lock& l : locks.Within(host)) found.push_back(std::move(l));
    }
    const bool membership = target.membership ||
                            (removes && slashpath::CleanAbs(target.path) == self) ||
                            !d.user->Fs->Lstat(target.path).ok();
    if (membership) {
      // The folder's depth-infinity locks are among those covering the path already.
      const std::string folder = slashpath::Dir(host);
      for (dav::Lock& l : locks.Covering(folder)) {
        if (!l.infinite && l.root == folder) found.push_back(std::move(l));
      }
    }
    std::map<std::string, bool> roots;
    for (const dav::Lock& l : found) roots[l.root] = roots[l.root] || passed(l);
    for (const auto& [root, ok] : roots) {
      if (ok) continue;
      auto it = std::find_if(found.begin(), found.end(),
                             [&root](const dav::Lock& l) { return l.root == root; });
      const std::string href = RootHref(d, *it, HrefOf(d, target.path));
      if (std::find(blocked.begin(), blocked.end(), href) == blocked.end()) blocked.push_back(href);
    }
  }
  return blocked;
}

const std::vector<std::string>& NoTokens() {
  static const std::vector<std::string> kNone;
  return kNone;
}

}  // namespace

std::shared_ptr<dav::LockManager> NewLockManager(std::shared_ptr<dav::LockStore> store) {
  dav::LockStore* raw = store.get();
  std::shared_ptr<dav::LockManager> locks(new dav::LockManager(raw),
                                          [store](dav::LockManager* m) { delete m; });
  if (errors::Error err = locks->Load(); !err.ok()) {
    log::Print("failed to read the stored WebDAV locks: " + err.message());
  }
  return locks;
}

std::string HrefOf(const Data& d, std::string_view path) {
  return dav::Href(MountOf(d), slashpath::CleanAbs(path), false);
}

HandlerResult Lock(http::ResponseWriter& w, http::Request& r, Data& d, dav::LockManager& locks,
                   std::string_view path, std::string_view href) {
  if (!d.Check(path)) return Refuse(Refusal::kNotFound);
  const std::string depth = strings::Lower(strings::TrimSpace(r.Header("Depth")));
  if (!depth.empty() && depth != "0" && depth != "infinity") {
    return Refuse(Refusal::kMalformed, errors::Error::Message("LOCK takes Depth 0 or infinity"));
  }
  const std::int64_t timeout = dav::ParseTimeout(r.Header("Timeout"));
  errors::Result<std::string> body = r.ReadAllBody(dav::kMaxLockBody);
  if (!body.ok()) return Refuse(Refusal::kMalformed, body.error());
  if (strings::TrimSpace(*body).empty()) return Refresh(w, r, d, locks, path, href, timeout);

  errors::Result<dav::LockInfo> info = dav::ParseLockInfo(*body);
  if (!info.ok()) return Refuse(Refusal::kMalformed, info.error());
  errors::Result<fileutils::FileStat> st = d.user->Fs->Stat(path);
  const bool exists = st.ok();
  const int errnum = exists ? 0 : st.error().errnum();
  if (!exists && errnum != ENOENT && errnum != ENOTDIR && !errors::IsNotExist(st.error())) {
    return Mapped(st.error());
  }
  if (exists ? !d.user->Perm.Modify : !d.user->Perm.Create) return Refuse(Refusal::kForbidden);
  if (!exists && !ParentIsFolder(d, path)) return Refuse(Refusal::kExists);
  if (exists) {
    if (int status = EvaluateIf(r, d, locks, path, nullptr); status != 0) return {status, {}};
  } else {
    // The empty file is a new member of its folder: a write like any other.
    const Target made{std::string(path), false, true};
    if (auto refused = GuardWrite(w, r, d, locks, std::span<const Target>(&made, 1))) {
      return *refused;
    }
  }

  dav::LockRequest request;
  request.root = HostPath(d, path);
  request.user = d.user->ID;
  request.exclusive = info->exclusive;
  request.infinite = depth != "0";
  request.owner_xml = info->owner_xml;
  request.timeout = timeout;
  request.lock_null = !exists;
  errors::Result<dav::Lock> lock = locks.Create(request);
  if (!lock.ok()) {
    if (!lock.error().Is(errors::Kind::kLocked)) return Mapped(lock.error());
    std::vector<std::string> hrefs;
    for (const dav::Lock& held :
         locks.Conflicting(request.root, request.exclusive, request.infinite)) {
      hrefs.push_back(RootHref(d, held, href));
    }
    return AnswerXml(w, 423, dav::ErrorBody("no-conflicting-lock", hrefs));
  }
  if (!exists) {
    // The lock comes first, so no other client's lock can slip in between; it goes again when
    // the empty file cannot be made.
    errors::Result<fileutils::File> made =
        d.user->Fs->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, files::kWriteMode);
    if (!made.ok()) {
      (void)locks.Unlock(request.root, lock->token, d.user->ID);
      return Mapped(made.error());
    }
  }
  w.Header().Set("Lock-Token", "<" + lock->token + ">");
  return AnswerXml(w, exists ? 200 : 201,
                   dav::LockAnswer(*lock, RootHref(d, *lock, href), strings::NowUnix()));
}

HandlerResult Unlock(http::ResponseWriter& w, http::Request& r, Data& d, dav::LockManager& locks,
                     std::string_view path) {
  if (!d.Check(path)) return Refuse(Refusal::kNotFound);
  const std::string token = dav::BareToken(r.Header("Lock-Token"));
  if (token.empty()) {
    return Refuse(Refusal::kMalformed, errors::Error::Message("UNLOCK without a Lock-Token"));
  }
  errors::Error err = locks.Unlock(HostPath(d, path), token, d.user->ID);
  if (errors::IsNotExist(err)) {
    return AnswerXml(w, 409, dav::ErrorBody("lock-token-matches-request-uri"));
  }
  if (errors::IsPermissionDenied(err)) return Refuse(Refusal::kForbidden, err);
  if (!err.ok()) return Mapped(err);
  return {204, {}};
}

int CheckWrite(const http::Request& r, Data& d, dav::LockManager& locks,
               std::span<const Target> targets, std::string* locked_body) {
  errors::Result<std::optional<dav::IfHeader>> header = IfOf(r, d);
  if (!header.ok()) return 400;
  auto refuse = [&](const std::vector<std::string>& blocked) {
    if (locked_body != nullptr) *locked_body = dav::ErrorBody("lock-token-submitted", blocked);
    return 423;
  };
  // Deliberate: see docs/BEHAVIOUR.md, "WebDAV: an unnamed lock is a 423 before a failed If
  // header's 412".
  // A request that submits lock tokens, none of them the lock's, is a 423 whatever else its
  // header says; only then does a header that does not hold make a 412. So a corrupted token
  // meets the lock, while a header of conditions alone ("DAV:" tokens such as DAV:no-lock name
  // no lock, and entity tags) is judged first.
  if (!header->has_value()) {
    std::vector<std::string> blocked = BlockedRoots(r, d, locks, targets, NoTokens());
    return blocked.empty() ? 0 : refuse(blocked);
  }
  std::vector<std::string> named = (*header)->Tokens();
  std::erase_if(named, [](const std::string& t) { return t.starts_with("DAV:"); });
  if (!named.empty()) {
    std::vector<std::string> blocked = BlockedRoots(r, d, locks, targets, named);
    if (!blocked.empty()) return refuse(blocked);
  }
  std::vector<std::string> submitted;
  const std::string self = RequestPath(r, d);
  const dav::Resolver resolve = ResolverFor(d, locks);
  bool holds = dav::Evaluate(**header, self, resolve, &submitted);
  // Untagged lists are about the request's own URL; many clients still put the token of a
  // MOVE's or COPY's locked destination in one, so those lists may hold for a target as well.
  for (std::size_t i = 0; !holds && i < targets.size(); ++i) {
    if (slashpath::CleanAbs(targets[i].path) == self) continue;
    holds = dav::Evaluate(**header, targets[i].path, resolve, &submitted);
  }
  if (!holds) return 412;
  // A token counts only from a list that held.
  std::vector<std::string> blocked = BlockedRoots(r, d, locks, targets, submitted);
  return blocked.empty() ? 0 : refuse(blocked);
}

std::optional<HandlerResult> GuardWrite(http::ResponseWriter& w, const http::Request& r, Data& d,
                                        dav::LockManager& locks, std::span<const Target> targets) {
  std::string locked;
  const int status = CheckWrite(r, d, locks, targets, &locked);
  if (status == 0) return std::nullopt;
  if (status == 423) return AnswerXml(w, 423, locked);
  return HandlerResult{status, {}};
}

int CheckIfOnly(const http::Request& r, Data& d, dav::LockManager& locks, std::string_view path) {
  return EvaluateIf(r, d, locks, path, nullptr);
}

void AfterDelete(const Data& d, dav::LockManager& locks, std::string_view path) {
  locks.Forget(HostPath(d, path));
}

void AfterCreate(const Data& d, dav::LockManager& locks, std::string_view path) {
  locks.Written(HostPath(d, path));
}

void AppendLockDiscovery(std::string& out, const Data& d, dav::LockManager& locks,
                         std::string_view path) {
  const std::vector<dav::Lock> found = locks.Covering(HostPath(d, path));
  if (found.empty()) {
    out += "<D:lockdiscovery/>";
    return;
  }
  const std::int64_t now = strings::NowUnix();
  const std::string href = HrefOf(d, path);
  out += "<D:lockdiscovery>";
  for (const dav::Lock& l : found) dav::AppendActiveLock(out, l, RootHref(d, l, href), now);
  out += "</D:lockdiscovery>";
}

void AppendSupportedLock(std::string& out) { dav::AppendSupportedLockXml(out); }

}  // namespace dirvane::web::davlocks
