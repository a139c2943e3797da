// PROPFIND and PROPPATCH: live properties from the file system, dead ones from the store, and
// multistatus answers written entry by entry as the folder is read.
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "backend/dav/href.h"
#include "backend/dav/xml.h"
#include "backend/files/operations.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/http/text.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"
#include "backend/web/dav_locks.h"
#include "backend/web/dav_methods.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace slashpath = fileutils::slashpath;

// Answers are handed to the connection in pieces of about this size: large enough to cost few
// writes, small enough that a folder of any size is never held whole.
constexpr std::size_t kFlushAt = 64 * 1024;

// Properties one PROPFIND may name; clients ask for a dozen or so.
constexpr std::size_t kMaxPropsAsked = 1000;

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

enum class Mode { kAllProp, kPropName, kProp };

struct PropName {
  std::string ns;
  std::string name;
};

struct PropQuery {
  Mode mode = Mode::kAllProp;
  std::vector<PropName> props;
};

// The live properties, in the order allprop lists them; the quotas only when asked by name, or
// for the folder of an allprop of depth 0.
constexpr std::string_view kLive[] = {
    "resourcetype",  "displayname",           "getcontentlength", "getcontenttype",
    "getetag",       "getlastmodified",       "creationdate",     "lockdiscovery",
    "supportedlock", "quota-available-bytes", "quota-used-bytes"};
constexpr std::size_t kAllPropLive = 9;

bool IsLive(const PropName& p) {
  if (p.ns != dav::kDavNamespace) return false;
  for (std::string_view l : kLive) {
    if (p.name == l) return true;
  }
  return false;
}

errors::Result<PropQuery> ParsePropfind(std::string_view body) {
  PropQuery query;
  if (strings::TrimSpace(body).empty()) return query;
  DV_ASSIGN_OR_RETURN(dav::XmlDoc doc, dav::ParseXml(body, kMaxDavXmlBody));
  if (!dav::IsDav(doc.Root(), "propfind")) {
    return errors::Error::Wrap("propfind: no propfind element", errors::ErrInvalidRequestParams);
  }
  for (const xmlNode* c : dav::Children(doc.Root())) {
    if (dav::IsDav(c, "allprop")) {
      query.mode = Mode::kAllProp;
    } else if (dav::IsDav(c, "propname")) {
      query.mode = Mode::kPropName;
    } else if (dav::IsDav(c, "prop")) {
      query.mode = Mode::kProp;
      for (const xmlNode* p : dav::Children(c)) {
        query.props.push_back({std::string(dav::Namespace(p)), std::string(dav::LocalName(p))});
      }
      // Each name asked is answered for every entry: a long list would turn a small request
      // into an answer of gigabytes.
      if (query.props.size() > kMaxPropsAsked) {
        return errors::Error::Wrap(
            "propfind: more than " + std::to_string(kMaxPropsAsked) + " properties asked",
            errors::ErrInvalidRequestParams);
      }
    }
  }
  return query;
}

// An element named `p` with no content.
void AppendEmpty(std::string& out, const PropName& p) {
  if (p.ns == dav::kDavNamespace) {
    out += "<D:" + p.name + "/>";
  } else if (p.ns.empty()) {
    out += "<" + p.name + " xmlns=\"\"/>";
  } else {
    out += "<X:" + p.name + " xmlns:X=\"";
    dav::AppendEscaped(out, p.ns);
    out += "\"/>";
  }
}

std::string Rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Quota {
  std::uint64_t available = 0;
  std::uint64_t used = 0;
};

// The free and used bytes of the file system holding the scope, asked of its root opened
// through the view.
std::optional<Quota> QuotaOf(const Data& d) {
  auto dir = d.user->Fs->OpenFile("/", O_RDONLY | O_DIRECTORY, 0);
  if (!dir.ok()) return std::nullopt;
  struct statvfs fs {};
  if (::fstatvfs(dir->fd(), &fs) != 0) return std::nullopt;
  return Quota{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
               static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize};
}

struct Entry {
  std::string path;
  fileutils::FileStat st;  // links followed
};

// Appends live property `name` of `e`; false when the resource has none of that name.
bool AppendLive(std::string& out, std::string_view name, const Entry& e, DavRequest& q,
                const std::optional<Quota>& quota) {
  const bool dir = e.st.IsDir();
  if (name == "resourcetype") {
    out += dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  } else if (name == "displayname") {
    out += "<D:displayname>";
    dav::AppendEscaped(out, slashpath::Base(e.path) == "/" ? "" : slashpath::Base(e.path));
    out += "</D:displayname>";
  } else if (name == "getcontentlength") {
    if (dir) return false;
    out += "<D:getcontentlength>" + std::to_string(e.st.Size()) + "</D:getcontentlength>";
  } else if (name == "getcontenttype") {
    if (dir) return false;
    std::string type = mime::TypeByExtension(slashpath::Ext(e.path));
    out += "<D:getcontenttype>";
    dav::AppendEscaped(out, type.empty() ? "application/octet-stream" : type);
    out += "</D:getcontenttype>";
  } else if (name == "getetag") {
    out += "<D:getetag>";
    dav::AppendEscaped(out, files::ETagOf(e.st));
    out += "</D:getetag>";
  } else if (name == "getlastmodified") {
    out += "<D:getlastmodified>" + strings::FormatHttpDate(e.st.sys.st_mtim.tv_sec) +
           "</D:getlastmodified>";
  } else if (name == "creationdate") {
    // No file system here reports a birth time through stat; the change of content is the
    // nearest the host keeps.
    out += "<D:creationdate>" + Rfc3339(e.st.sys.st_mtim.tv_sec) + "</D:creationdate>";
  } else if (name == "lockdiscovery" || name == "supportedlock") {
    const std::size_t before = out.size();
    if (name == "lockdiscovery") {
      davlocks::AppendLockDiscovery(out, q.d, q.locks, e.path);
    } else {
      davlocks::AppendSupportedLock(out);
    }
    if (out.size() == before) out += "<D:" + std::string(name) + "/>";
  } else if (name == "quota-available-bytes" || name == "quota-used-bytes") {
    if (!quota) return false;
    const std::uint64_t n = name == "quota-used-bytes" ? quota->used : quota->available;
    out += "<D:" + std::string(name) + ">" + std::to_string(n) + "</D:" + std::string(name) + ">";
  } else {
    return false;
  }
  return true;
}

void AppendPropstat(std::string& out, std::string_view props, int status) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop><D:status>HTTP/1.1 " + std::to_string(status) + " ";
  out += http::StatusText(status);
  out += "</D:status></D:propstat>";
}

void AppendResponse(std::string& out, DavRequest& q, const Entry& e, const PropQuery& query,
                    const std::optional<Quota>& quota) {
  out += "<D:response><D:href>";
  dav::AppendEscaped(out, dav::Href(q.mount, e.path, e.st.IsDir()));
  out += "</D:href>";
  std::vector<dav::DeadProp> dead;
  const bool needs_dead =
      query.mode != Mode::kProp || std::any_of(query.props.begin(), query.props.end(),
                                               [](const PropName& p) { return !IsLive(p); });
  if (needs_dead && q.d.store->DavProps != nullptr) {
    if (auto got = q.d.store->DavProps->Get(DavPropKey(q.d, e.path)); got.ok()) {
      dead = std::move(got).value();
    }
  }
  std::string found;
  std::string missing;
  if (query.mode == Mode::kProp) {
    for (const PropName& p : query.props) {
      if (IsLive(p) && AppendLive(found, p.name, e, q, quota)) continue;
      auto it = std::find_if(dead.begin(), dead.end(), [&](const dav::DeadProp& dp) {
        return dp.ns == p.ns && dp.name == p.name;
      });
      if (it != dead.end()) {
        found += it->xml;
      } else {
        AppendEmpty(missing, p);
      }
    }
  } else {
    for (std::size_t i = 0; i < kAllPropLive; ++i) {
      if (query.mode == Mode::kAllProp) {
        (void)AppendLive(found, kLive[i], e, q, quota);
      } else if (std::string probe; AppendLive(probe, kLive[i], e, q, quota)) {
        AppendEmpty(found, {std::string(dav::kDavNamespace), std::string(kLive[i])});
      }
    }
    // Set only for the folder of an allprop of depth 0 (see davPropfind).
    if (quota && query.mode == Mode::kAllProp) {
      for (std::size_t i = kAllPropLive; i < std::size(kLive); ++i) {
        (void)AppendLive(found, kLive[i], e, q, quota);
      }
    }
    for (const dav::DeadProp& dp : dead) {
      if (query.mode == Mode::kAllProp) {
        found += dp.xml;
      } else {
        AppendEmpty(found, {dp.ns, dp.name});
      }
    }
  }
  if (!found.empty() || missing.empty()) AppendPropstat(out, found, 200);
  if (!missing.empty()) AppendPropstat(out, missing, 404);
  out += "</D:response>\n";
}

// Writes a 207 answer in pieces.
class Multistatus {
 public:
  explicit Multistatus(http::ResponseWriter& w) : w_(w) {
    w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w_.WriteHeader(207);
    buf_ = kXmlHead;
    buf_ += "<D:multistatus xmlns:D=\"DAV:\">\n";
  }
  std::string& buf() { return buf_; }
  errors::Error MaybeFlush() {
    if (buf_.size() < kFlushAt) return {};
    errors::Error err = w_.Write(buf_);
    buf_.clear();
    return err;
  }
  errors::Error End() {
    buf_ += "</D:multistatus>\n";
    return w_.Write(buf_);
  }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

// The entries of folder `dir` the user may see, links followed (a link that leads nowhere is
// left out), in the order the folder gives them.
void ForEachChild(const Data& d, const std::string& dir,
                  const std::function<bool(const Entry&, bool is_link)>& fn) {
  auto entries = d.user->Fs->ReadDir(dir);
  if (!entries.ok()) return;
  const bool check = d.MayRefuseWithin(dir);
  for (fileutils::FileStat& st : *entries) {
    if (fileutils::IsPartialName(st.name)) continue;
    std::string path = slashpath::Join({dir, st.name});
    if (HiddenMacMetadata(d, st.name) || (check && !d.Check(path))) continue;
    const bool link = st.IsSymlink();
    if (link) {
      auto target = d.user->Fs->Stat(path);
      if (!target.ok()) continue;
      st.sys = target->sys;
    }
    if (!fn(Entry{std::move(path), std::move(st)}, link)) return;
  }
}

}  // namespace

HandlerResult davPropfind(DavRequest& q) {
  const std::string_view depth = q.r.Header("Depth");
  const bool infinite = depth.empty() || strings::EqualFold(depth, "infinity");
  if (!infinite && depth != "0" && depth != "1") return Refuse(Refusal::kMalformed);
  if (infinite && !q.d.settings->WebDAV.AllowInfinityDepth) {
    q.w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    q.w.WriteHeader(403);
    (void)q.w.Write(std::string(kXmlHead) +
                    "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
    return {0, {}};
  }
  errors::Result<std::string> body = ReadDavBody(q.r);
  if (!body.ok()) return Mapped(body.error());
  errors::Result<PropQuery> query = ParsePropfind(*body);
  if (!query.ok()) return Mapped(query.error());
  if (!DavVisible(q.d, q.path)) return Refuse(Refusal::kNotFound);
  auto st = q.d.user->Fs->Stat(q.path);
  if (!st.ok()) return Mapped(st.error(), ErrorSite::kTarget);
  if (int status = davlocks::CheckIfOnly(q.r, q.d, q.locks, q.path); status != 0)
    return {status, {}};

  std::optional<Quota> quota;
  const bool wants_quota = std::any_of(
      query->props.begin(), query->props.end(),
      [](const PropName& p) { return p.ns == dav::kDavNamespace && p.name.starts_with("quota-"); });
  // A plain PROPFIND of one folder is how some clients ask its quota (the npm webdav
  // library's getQuota); a listing of depth 1 does not pay for it.
  const bool folder_alone = depth == "0" && st->IsDir();
  if ((query->mode == Mode::kProp && wants_quota) ||
      (query->mode == Mode::kAllProp && folder_alone)) {
    quota = QuotaOf(q.d);
  }

  Multistatus out(q.w);
  const Entry self{q.path, std::move(st).value()};
  AppendResponse(out.buf(), q, self, *query, quota);
  errors::Error err;
  if (self.st.IsDir() && depth != "0") {
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      ForEachChild(q.d, dir, [&](const Entry& e, bool is_link) {
        AppendResponse(out.buf(), q, e, *query, quota);
        err = out.MaybeFlush();
        if (!err.ok()) return false;
        // Only real folders are walked into: a link could lead back up and never end.
        if (infinite && e.st.IsDir() && !is_link) walk(e.path);
        return err.ok();
      });
    };
    walk(q.path);
  }
  if (err.ok()) err = out.End();
  return {0, err};
}

HandlerResult davProppatch(DavRequest& q) {
  if (!DavVisible(q.d, q.path)) return Refuse(Refusal::kNotFound);
  if (auto st = q.d.user->Fs->Lstat(q.path); !st.ok()) {
    return Mapped(st.error(), ErrorSite::kTarget);
  }
  if (Decision may = MayEditProperties(q.d.user->Perm, q.d, q.path); !may.allowed()) {
    return may.refusal();
  }
  const davlocks::Target target{q.path, false};
  if (auto refused = davlocks::GuardWrite(q.w, q.r, q.d, q.locks, {&target, 1})) return *refused;
  errors::Result<std::string> body = ReadDavBody(q.r);
  if (!body.ok()) return Mapped(body.error());
  errors::Result<dav::XmlDoc> doc = dav::ParseXml(*body, kMaxDavXmlBody);
  if (!doc.ok()) return Mapped(doc.error());
  if (!dav::IsDav(doc->Root(), "propertyupdate")) return Refuse(Refusal::kMalformed);

  std::vector<dav::PropChange> changes;
  bool refused = false;  // a live property: protected, so nothing is changed
  for (const xmlNode* op : dav::Children(doc->Root())) {
    const bool remove = dav::IsDav(op, "remove");
    if (!remove && !dav::IsDav(op, "set")) continue;
    for (const xmlNode* prop : dav::Children(op)) {
      if (!dav::IsDav(prop, "prop")) continue;
      for (const xmlNode* p : dav::Children(prop)) {
        dav::PropChange c;
        c.remove = remove;
        c.prop.ns = std::string(dav::Namespace(p));
        c.prop.name = std::string(dav::LocalName(p));
        if (!remove) c.prop.xml = dav::ElementXml(p);
        if (c.prop.ns == dav::kDavNamespace) refused = true;
        changes.push_back(std::move(c));
      }
    }
  }
  if (q.d.store->DavProps == nullptr) return Refuse(Refusal::kForbidden);
  if (!refused) {
    errors::Error err = q.d.store->DavProps->Apply(DavPropKey(q.d, q.path), changes);
    if (!err.ok()) return Mapped(err, ErrorSite::kServer);
  }

  Multistatus out(q.w);
  std::string& buf = out.buf();
  buf += "<D:response><D:href>";
  dav::AppendEscaped(buf, dav::Href(q.mount, q.path, false));
  buf += "</D:href>";
  // All or nothing: with one property refused, the others failed for its sake.
  std::string ok, forbidden, failed;
  for (const dav::PropChange& c : changes) {
    const PropName name{c.prop.ns, c.prop.name};
    if (!refused) {
      AppendEmpty(ok, name);
    } else if (c.prop.ns == dav::kDavNamespace) {
      AppendEmpty(forbidden, name);
    } else {
      AppendEmpty(failed, name);
    }
  }
  if (!ok.empty()) AppendPropstat(buf, ok, 200);
  if (!forbidden.empty()) AppendPropstat(buf, forbidden, 403);
  if (!failed.empty()) AppendPropstat(buf, failed, 424);
  buf += "</D:response>\n";
  return {0, out.End()};
}

}  // namespace dirvane::web
