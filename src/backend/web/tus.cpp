/*
 * Serves resumable uploads over HTTP: tusHandler checks that the feature is on and the protocol
 * version fits, then passes the request to one function per method. An upload has two halves, a
 * record in d.store->Uploads and its bytes in the service's spool; bytes are written first and the
 * record's offset is saved after them, so the offset tells how much counts. Create and Patch share
 * Append for the body and MaybeComplete for the landing. Both, and Terminate, hold the upload
 * through Held, while Head reads without a hold. Inner helpers say "go on" with status 0, which
 * callers test with Failed.
 */
#include "backend/web/tus.h"

#include <optional>
#include <string>

#include "backend/fileutils/slashpath.h"
#include "backend/log/log.h"
#include "backend/strings/strings.h"
#include "backend/uploads/protocol.h"
#include "backend/web/permissions.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

namespace up = uploads;
namespace sp = fileutils::slashpath;

// Turns a protocol verdict into the handler's answer. kOk gives an empty result, whose status 0
// means that the caller goes on.
HandlerResult Answer(up::Verdict v) {
  switch (v) {
    case up::Verdict::kOk:
      return {};
    case up::Verdict::kMalformed:
      return Refuse(Refusal::kMalformed);
    case up::Verdict::kForbidden:
      return Refuse(Refusal::kForbidden);
    case up::Verdict::kOffsetMismatch:
      return Refuse(Refusal::kOffsetMismatch);
    case up::Verdict::kGone:
      return Refuse(Refusal::kGone);
    case up::Verdict::kTooLarge:
      return Refuse(Refusal::kTooLarge);
    case up::Verdict::kWrongType:
      return Refuse(Refusal::kUnsupportedType);
    case up::Verdict::kTooMany:
      return Refuse(Refusal::kTooMany);
    case up::Verdict::kChecksumMismatch:
      return Refuse(Refusal::kChecksumMismatch);
  }
  // There is no default case, so a value not listed above ends here as a refusal and cannot pass
  // for kOk.
  return Refuse(Refusal::kMalformed);
}

// The upload URLs are the route's own, under the base URL.
std::string UploadURL(const Data& d, const std::string& id) {
  return d.server->BaseURL + "/api/tus/" + id;
}

// Holds an upload for one request.
class Held {
 public:
  // Take reads id_, so id_ must stay declared before held_: members are initialized in the order
  // of their declaration. Taking never waits, and the caller has to ask held() for the outcome.
  Held(TusService& svc, std::string id) : svc_(svc), id_(std::move(id)), held_(svc.Take(id_)) {}
  ~Held() {
    if (held_) svc_.Release(id_);
  }
  // A copy would release the same id a second time, possibly after another request has taken it.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool held() const { return held_; }

 private:
  TusService& svc_;
  std::string id_;
  bool held_;
};

// Writes the headers that tell a client where to resume. Exactly one of Upload-Length and
// Upload-Defer-Length is set, and an expiry of 0 sends no Upload-Expires.
void SetState(http::ResponseWriter& w, const up::Upload& u) {
  http::HeaderMap& h = w.Header();
  h.Set("Upload-Offset", std::to_string(u.offset));
  if (u.length) {
    h.Set("Upload-Length", std::to_string(*u.length));
  } else {
    h.Set("Upload-Defer-Length", "1");
  }
  if (u.expires != 0) h.Set("Upload-Expires", strings::FormatHttpDate(u.expires));
}

// The request's user's upload named by the path; 404 for anybody else's, 410 once expired
// (and then it goes).
errors::Result<up::Upload> FindUpload(Data& d, const TusService& svc, const http::Request& r,
                                      HandlerResult* refusal) {
  std::string id(strings::TrimSpace(r.Path()));
  while (id.starts_with('/')) id.erase(0, 1);
  errors::Result<up::Upload> u = d.store->Uploads->Get(id);
  // A missing record and another user's record give the same answer, so the client cannot tell
  // them apart. The error returned here only marks the failure; callers answer with *refusal.
  if (!u.ok() || u->user_id != d.user->ID) {
    *refusal = Refuse(Refusal::kNotFound);
    return errors::ErrNotExist;
  }
  if (up::Expired(*u, strings::NowUnix())) {
    (void)up::Discard(*d.store->Uploads, svc.spool(), *u);
    *refusal = Refuse(Refusal::kGone);
    return errors::ErrNotExist;
  }
  return u;
}

// Wraps the request as the source Spool::Append reads from. The callbacks hold `r` by reference,
// so the result must not outlive the request. `splice` stays unset when the request cannot splice
// its body.
up::Body BodyOf(http::Request& r) {
  up::Body body;
  body.read = [&r](char* buf, std::size_t n) { return r.ReadBody(buf, n); };
  if (r.CanSpliceBody()) {
    body.splice = [&r](int pipe_fd, std::size_t n) { return r.SpliceBody(pipe_fd, n); };
  }
  return body;
}

// Appends the request's body to `u` (whose chunk MayAppend let through) and commits the new
// offset. A checksum that does not match leaves the offset where it was.
HandlerResult Append(Data& d, TusService& svc, http::Request& r, up::Upload& u) {
  const settings::TusSettings& limits = d.settings->Tus;
  // An upload created with a deferred length learns it from a later request. Once known, the
  // length is not changed by this header.
  if (auto length = up::ParseSize(r.Header("Upload-Length")); length && !u.length) {
    u.length = length;
  }
  std::optional<up::Digest> digest;
  std::string expected;
  // The checksum header is parsed before the first byte is written, so a malformed or unsupported
  // one leaves the spool untouched.
  if (std::string_view header = r.Header("Upload-Checksum"); !header.empty()) {
    errors::Result<up::Checksum> sum = up::ParseChecksum(header);
    if (!sum.ok()) return Mapped(sum.error());
    errors::Result<up::Digest> made = up::Digest::Of(sum->algorithm);
    if (!made.ok()) return Mapped(made.error());
    digest.emplace(std::move(made).value());
    expected = sum->digest;
  }
  std::uint64_t limit = UINT64_MAX;
  if (u.length) {
    // What is still missing: length 100 at offset 60 leaves 40. The subtraction is unsigned and
    // relies on the offset never passing the length.
    limit = *u.length - u.offset;
  } else if (limits.MaxSize != 0) {
    // With the length still unknown, the configured maximum bounds the chunk. The min keeps the
    // unsigned subtraction from wrapping: a maximum of 100 at offset 120 gives 100 - 100 = 0, not
    // a huge number.
    limit = limits.MaxSize - std::min(limits.MaxSize, u.offset);
  }
  errors::Result<up::Appended> got =
      svc.spool().Append(u.id, u.offset, limit, BodyOf(r), digest ? &*digest : nullptr);
  if (!got.ok()) {
    (void)svc.spool().Truncate(u.id, u.offset);
    return Mapped(got.error(), ErrorSite::kServer);
  }
  if (digest) {
    // Bytes that cannot be verified are not kept: neither half a chunk nor a wrong one.
    const bool matches = got->read_error.ok() && digest->Final() == expected;
    if (!matches) {
      // The bytes are already in the spool, so they are cut off again at the old offset, where the
      // client can resend the chunk.
      if (errors::Error err = svc.spool().Truncate(u.id, u.offset); !err.ok()) {
        return Mapped(err, ErrorSite::kServer);
      }
      // A broken-off body also fails the comparison, so the read error is reported first; a
      // checksum mismatch is answered only for a body that was read without error.
      if (!got->read_error.ok()) return Mapped(got->read_error, ErrorSite::kRequestBody);
      return Refuse(Refusal::kChecksumMismatch);
    }
  }
  u.offset += got->bytes;
  // Each stored chunk renews the expiry, counted from now and not from the creation.
  u.expires = up::ExpiresAt(strings::NowUnix(), limits);
  if (errors::Error err = d.store->Uploads->Save(u); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }
  // What arrived before the client went away is kept: it resumes from there.
  if (!got->read_error.ok()) return Mapped(got->read_error, ErrorSite::kRequestBody);
  return {};
}

// Lands `u` when it is complete and meant to be a file; nothing otherwise.
HandlerResult MaybeComplete(Data& d, TusService& svc, up::Upload& u) {
  // A partial upload waits to be joined by a final one, and a finished one must not land twice.
  if (!u.complete() || u.finished || u.concat == up::Concat::kPartial) return {};
  HandlerResult done = completeTusUpload(d, svc.spool(), u);
  // completeTusUpload reports success as status 200, which Failed would take for a refusal, so it
  // becomes the empty result here.
  if (done.status == 200 && done.err.ok()) return {};
  return done;
}

// Status 0 means "nothing answered yet, go on"; anything else, even a 200, ends the request with
// that result.
bool Failed(const HandlerResult& r) { return r.status != 0; }

HandlerResult Options(http::ResponseWriter& w, const Data& d) {
  http::HeaderMap& h = w.Header();
  h.Set("Tus-Version", std::string(up::kVersion));
  h.Set("Tus-Extension", std::string(up::kExtensions));
  h.Set("Tus-Checksum-Algorithm", std::string(up::kChecksumAlgorithms));
  // A maximum of 0 means no limit, and none is announced.
  if (d.settings->Tus.MaxSize != 0) h.Set("Tus-Max-Size", std::to_string(d.settings->Tus.MaxSize));
  w.WriteHeader(204);
  return {};
}

// The pieces a final upload joins: the user's own, partial, complete; their total length.
HandlerResult FinalParts(Data& d, const up::ConcatRequest& concat, up::Upload* u) {
  std::uint64_t total = 0;
  for (const std::string& id : concat.ids) {
    errors::Result<up::Upload> part = d.store->Uploads->Get(id);
    if (!part.ok() || part->user_id != d.user->ID) return Refuse(Refusal::kNotFound);
    if (part->concat != up::Concat::kPartial || !part->complete()) {
      return Refuse(Refusal::kMalformed);
    }
    // Reading the length relies on complete() being true only when it is known. Pieces of 5 and 7
    // bytes make a final upload of 12.
    total += *part->length;
  }
  u->parts = concat.ids;
  u->length = total;
  return {};
}

// Checks come first and storage after: headers, limits, target and the before-commands are all
// settled before a spool file exists, so a refusal up to there leaves nothing to clean up. Once
// the record is saved, a failing first chunk or landing leaves the upload in place.
HandlerResult Create(http::ResponseWriter& w, http::Request& r, Data& d, TusService& svc) {
  const settings::TusSettings& limits = d.settings->Tus;
  errors::Result<up::ConcatRequest> concat = up::ParseConcat(r.Header("Upload-Concat"));
  if (!concat.ok()) return Mapped(concat.error());
  errors::Result<std::map<std::string, std::string>> meta =
      up::ParseMetadata(r.Header("Upload-Metadata"));
  if (!meta.ok()) return Mapped(meta.error());

  up::Upload u;
  u.user_id = d.user->ID;
  u.concat = concat->kind;
  u.metadata = *meta;
  u.metadata_header = std::string(r.Header("Upload-Metadata"));
  u.override = meta->contains("override") && meta->at("override") == "true";
  const std::string_view length_header = r.Header("Upload-Length");
  // A final upload takes its length from its pieces; an Upload-Length header is not looked at.
  if (u.concat == up::Concat::kFinal) {
    if (HandlerResult bad = FinalParts(d, *concat, &u); Failed(bad)) return bad;
  } else if (!length_header.empty()) {
    u.length = up::ParseSize(length_header);
    if (!u.length) return Refuse(Refusal::kMalformed);
  } else if (r.Header("Upload-Defer-Length") != "1") {
    return Refuse(Refusal::kMalformed);
  }

  // The folder: a "destination" in the metadata, else the path the client posted to.
  auto dest = meta->find("destination");
  u.destination = sp::CleanAbs(dest != meta->end() ? dest->second : r.Path());
  if (auto name = meta->find("filename"); name != meta->end()) u.name = name->second;
  const bool is_file = u.concat != up::Concat::kPartial;
  // The name must be a single path element, because decideTusTarget joins it to the destination.
  // Partial uploads never become files themselves and need no name.
  if (is_file && (u.name.empty() || u.name.find('/') != std::string::npos || u.name == "." ||
                  u.name == "..")) {
    return Refuse(Refusal::kMalformed);
  }

  errors::Result<std::vector<up::Upload>> mine = d.store->Uploads->OfUser(d.user->ID);
  if (!mine.ok()) return Mapped(mine.error(), ErrorSite::kServer);
  if (u.concat != up::Concat::kFinal) {
    if (HandlerResult bad = Answer(up::MayCreate(u.length, *mine, limits)); Failed(bad)) {
      return bad;
    }
  } else if (limits.MaxSize != 0 && *u.length > limits.MaxSize) {
    return Refuse(Refusal::kTooLarge);
  }

  std::string target;
  // The target is decided here to refuse early, before the client sends its data.
  // completeTusUpload decides it again, since the folder may have changed by then.
  if (is_file) {
    TusTarget decided = decideTusTarget(d, u);
    if (Failed(decided.refusal)) return decided.refusal;
    target = decided.path;
    if (errors::Error err = d.user->Fs->CheckInside(target, true); !err.ok()) return Mapped(err);
    if (errors::Error err = d.runner.RunCommands("before_upload", target, "", *d.user); !err.ok()) {
      return Mapped(err);
    }
  } else if (Decision may = MayCreate(d.user->Perm, d, u.destination); !may.allowed()) {
    return may.refusal();
  }

  errors::Result<std::string> id = up::NewId();
  if (!id.ok()) return Mapped(id.error(), ErrorSite::kServer);
  u.id = *id;
  u.created = strings::NowUnix();
  u.expires = up::ExpiresAt(u.created, limits);
  const up::Spool& spool = svc.spool();
  // The pieces are copied into the new spool file at once, so a final upload starts with its
  // offset at the joined size and takes no body.
  if (u.concat == up::Concat::kFinal) {
    errors::Result<std::uint64_t> joined = spool.Join(u.id, u.parts);
    if (!joined.ok()) {
      (void)spool.Remove(u.id);
      return Mapped(joined.error(), ErrorSite::kServer);
    }
    u.offset = *joined;
  } else if (errors::Error err = spool.Create(u.id); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }
  // The record is saved last; if that fails, the spool file is removed so that no bytes stay
  // behind without a record.
  if (errors::Error err = d.store->Uploads->Save(u); !err.ok()) {
    (void)spool.Remove(u.id);
    return Mapped(err, ErrorSite::kServer);
  }
  w.Header().Set("Location", UploadURL(d, u.id));

  // The outcome is not tested: the id was made in this request and no client has been told it yet.
  Held held(svc, u.id);
  // Creation with upload: the first chunk rides along.
  if (u.concat != up::Concat::kFinal && r.Header("Content-Type") == up::kChunkType) {
    const up::Chunk chunk{up::kChunkType, u.offset, r.ContentLength(), std::nullopt};
    if (HandlerResult bad = Answer(up::MayAppend(u, chunk, u.created, limits)); Failed(bad)) {
      return bad;
    }
    if (HandlerResult bad = Append(d, svc, r, u); Failed(bad)) return bad;
  }
  // Runs without a first chunk too, which is how a final upload lands within the request that
  // creates it.
  if (HandlerResult bad = MaybeComplete(d, svc, u); Failed(bad)) return bad;
  // The pieces go only after the landing succeeded, so a refused final upload can be tried again
  // with them. A piece already gone is skipped.
  if (u.concat == up::Concat::kFinal) {
    for (const std::string& part : u.parts) {
      if (auto p = d.store->Uploads->Get(part); p.ok()) {
        (void)up::Discard(*d.store->Uploads, spool, *p);
      }
    }
  }
  // Set after the landing, so that Upload-Expires carries the time completeTusUpload gave the
  // finished record.
  SetState(w, u);
  w.WriteHeader(201);
  return {};
}

HandlerResult Head(http::ResponseWriter& w, http::Request& r, Data& d, TusService& svc) {
  HandlerResult refusal;
  errors::Result<up::Upload> u = FindUpload(d, svc, r, &refusal);
  if (!u.ok()) return refusal;
  SetState(w, *u);
  http::HeaderMap& h = w.Header();
  // The offset moves with each chunk; a cached answer would make the client resume at the wrong
  // place.
  h.Set("Cache-Control", "no-store");
  if (!u->metadata_header.empty()) h.Set("Upload-Metadata", u->metadata_header);
  if (u->concat == up::Concat::kPartial) h.Set("Upload-Concat", "partial");
  if (u->concat == up::Concat::kFinal) {
    std::string urls;
    // Gives "final;" followed by the pieces' URLs in joining order, separated by single spaces.
    for (const std::string& p : u->parts) urls += (urls.empty() ? "" : " ") + UploadURL(d, p);
    h.Set("Upload-Concat", "final;" + urls);
  }
  w.WriteHeader(200);
  return {};
}

// The order matters: find the upload, hold it, read it again, and only then judge the chunk.
// Judging the first copy could accept an offset that another request has since moved.
HandlerResult Patch(http::ResponseWriter& w, http::Request& r, Data& d, TusService& svc) {
  HandlerResult refusal;
  errors::Result<up::Upload> found = FindUpload(d, svc, r, &refusal);
  if (!found.ok()) return refusal;
  up::Upload u = std::move(found).value();
  Held held(svc, u.id);
  if (!held.held()) return Refuse(Refusal::kLocked);
  // Read again under the hold: the request that held it may have moved it on.
  errors::Result<up::Upload> fresh = d.store->Uploads->Get(u.id);
  if (!fresh.ok()) return Refuse(Refusal::kNotFound);
  u = std::move(fresh).value();
  const up::Chunk chunk{r.Header("Content-Type"), up::ParseSize(r.Header("Upload-Offset")),
                        r.ContentLength(), up::ParseSize(r.Header("Upload-Length"))};
  if (HandlerResult bad = Answer(up::MayAppend(u, chunk, strings::NowUnix(), d.settings->Tus));
      Failed(bad)) {
    return bad;
  }
  // A finished upload that MayAppend lets through takes no bytes and does not land again; the
  // client just gets its state.
  if (!u.finished) {
    if (HandlerResult bad = Append(d, svc, r, u); Failed(bad)) return bad;
    if (HandlerResult bad = MaybeComplete(d, svc, u); Failed(bad)) return bad;
  }
  SetState(w, u);
  w.WriteHeader(204);
  return {};
}

HandlerResult Terminate(http::ResponseWriter& w, http::Request& r, Data& d, TusService& svc) {
  HandlerResult refusal;
  errors::Result<up::Upload> u = FindUpload(d, svc, r, &refusal);
  if (!u.ok()) return refusal;
  // The hold keeps the spool file from being removed while a Patch is writing to it.
  Held held(svc, u->id);
  if (!held.held()) return Refuse(Refusal::kLocked);
  if (errors::Error err = up::Discard(*d.store->Uploads, svc.spool(), *u); !err.ok()) {
    return Mapped(err, ErrorSite::kServer);
  }
  w.WriteHeader(204);
  return {};
}

}  // namespace

// Opens the spool, repairs, then starts sweeping. Recover runs before the service is handed out,
// so no request can be writing while files are trimmed or removed. An error in either step returns
// without a service.
errors::Result<std::shared_ptr<TusService>> TusService::Start(std::shared_ptr<uploads::Store> store,
                                                              const std::string& root) {
  auto svc = std::make_shared<TusService>();
  DV_ASSIGN_OR_RETURN(svc->spool_, up::Spool::Open(root));
  DV_ASSIGN_OR_RETURN(up::Swept swept, up::Recover(*store, *svc->spool_));
  if (swept.orphans + swept.trimmed != 0) {
    log::Print("uploads: recovered: " + std::to_string(swept.trimmed) + " trimmed, " +
               std::to_string(swept.orphans) + " left without their other half removed");
  }
  svc->sweeper_ = std::make_unique<up::Sweeper>(store, svc->spool_);
  return svc;
}

bool TusService::Take(const std::string& id) {
  std::lock_guard lock(mu_);
  // insert reports false when the id is already there, which means another request holds it. The
  // mutex covers only the set, so a long upload does not block requests for other ids.
  return busy_.insert(id).second;
}

// Erases the id without asking who took it, so only the request whose Take succeeded may call
// this. Held sees to that.
void TusService::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  busy_.erase(id);
}

// Deliberate: see docs/BEHAVIOUR.md, "Resumable uploads below /api/tus".
HandleFunc withTusHeaders(HandleFunc next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r, Data& d) {
    const std::string_view override = r.Header("X-HTTP-Method-Override");
    const std::string_view method = override.empty() ? r.Method() : override;
    // Set before `next` runs, because the handlers send their headers themselves and a later
    // change would come too late.
    if (method != "OPTIONS") w.Header().Set("Tus-Resumable", std::string(up::kVersion));
    return next(w, r, d);
  };
}

HandleFunc tusHandler(std::shared_ptr<TusService> svc) {
  return [svc](http::ResponseWriter& w, http::Request& r, Data& d) -> HandlerResult {
    // Looked up on each request, so a change to the Enabled setting in `d.settings` needs no new
    // handler.
    if (svc == nullptr || d.store->Uploads == nullptr || !d.settings->Tus.Enabled) {
      return Refuse(Refusal::kNotFound);
    }
    const std::string_view override = r.Header("X-HTTP-Method-Override");
    const std::string method(override.empty() ? std::string_view(r.Method()) : override);
    // OPTIONS is answered before the version check, as it is how a client learns which version to
    // send.
    if (method == "OPTIONS") return Options(w, d);
    if (r.Header("Tus-Resumable") != up::kVersion) {
      w.Header().Set("Tus-Version", std::string(up::kVersion));
      return Refuse(Refusal::kPrecondition);
    }
    if (method == "POST") return Create(w, r, d, *svc);
    if (method == "HEAD") return Head(w, r, d, *svc);
    if (method == "PATCH") return Patch(w, r, d, *svc);
    if (method == "DELETE") return Terminate(w, r, d, *svc);
    return Refuse(Refusal::kNotOffered);
  };
}

}  // namespace dirvane::web
