/*
 * Converts share links and their request bodies to and from JSON, and puts an expiry check in
 * front of a StorageBackend. The list reads fetch from `back_` and pass the result through
 * DropExpired, while GetByHash tests its single link itself. These reads can therefore delete
 * records, and fail when a delete fails. GetPermanent hands on the backend's answer without that
 * check.
 */
#include "backend/share/share.h"

#include <boost/json/object.hpp>
#include <utility>

#include "backend/jsoncodec/fields.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/strings/strings.h"

namespace dirvane::share {

namespace json = boost::json;

namespace {

// The instant itself already counts as expired: at `now` 1000, an Expire of 1000 is over and 1001
// is still live. 0 has to be excluded, as it would otherwise compare as long past.
bool Expired(const Link& l, std::int64_t now) { return l.Expire != 0 && l.Expire <= now; }

}  // namespace

namespace {

using jsoncodec::MakeField;
using jsoncodec::Write;

// Encoding and decoding both read this table, so a new Link member needs an entry here to appear
// in the JSON at all.
constexpr jsoncodec::Field<Link> kLinkFields[] = {
    MakeField<&Link::Hash>("hash", "Hash"),
    MakeField<&Link::Path>("path", "Path"),
    MakeField<&Link::UserID>("userID", "UserID"),
    MakeField<&Link::Expire>("expire", "Expire"),
    MakeField<&Link::PasswordHash, Write::kOmitEmpty>("password_hash", "PasswordHash"),
    MakeField<&Link::Token, Write::kOmitEmpty>("token", "Token"),
};

constexpr jsoncodec::Field<CreateBody> kCreateBodyFields[] = {
    MakeField<&CreateBody::Password>("password", "Password"),
    MakeField<&CreateBody::Expires>("expires", "Expires"),
    MakeField<&CreateBody::Unit>("unit", "Unit"),
};

}  // namespace

json::value ToJson(const Link& l) { return jsoncodec::EncodeFields<Link>(l, kLinkFields); }

json::value ToJson(const CreateBody& b) {
  return jsoncodec::EncodeFields<CreateBody>(b, kCreateBodyFields);
}

errors::Error Decode(const json::value& v, Link* out) {
  return jsoncodec::DecodeFields<Link>(v, "share.Link", kLinkFields, out);
}

errors::Error Decode(const json::value& v, CreateBody* out) {
  return jsoncodec::DecodeFields<CreateBody>(v, "share.CreateBody", kCreateBodyFields, out);
}

namespace {

// A text member that may be left out; given, even empty, it is set.
jsoncodec::FieldSetter IntoGiven(std::optional<std::string>* out) {
  // The setter keeps the raw pointer `out`, so the target must outlive it. The text is read into a
  // local first, and a value that is refused leaves `*out` as it was.
  return [out](const json::value& v) -> errors::Error {
    std::string text;
    DV_RETURN_IF_ERROR(jsoncodec::Into(&text)(v));
    *out = std::move(text);
    return {};
  };
}

}  // namespace

errors::Error Decode(const json::value& v, EditBody* out) {
  // Unit needs no optional: EditLink looks at it only when Expires is given.
  return jsoncodec::DecodeObject(v, "share.EditBody",
                                 {
                                     {"password", IntoGiven(&out->Password)},
                                     {"expires", IntoGiven(&out->Expires)},
                                     {"unit", jsoncodec::Into(&out->Unit)},
                                 });
}

Storage::Storage(std::shared_ptr<StorageBackend> back) : back_(std::move(back)) {}

errors::Result<std::vector<Link>> Storage::DropExpired(std::vector<Link> links) {
  // One clock reading serves the whole list, so all its links are judged against the same instant.
  const std::int64_t now = strings::NowUnix();
  std::vector<Link> kept;
  kept.reserve(links.size());
  for (Link& l : links) {
    if (Expired(l, now)) {
      // A failed delete ends the whole read with its error, and expired links deleted earlier in
      // the loop stay deleted.
      DV_RETURN_IF_ERROR(back_->Delete(l.Hash));
      continue;
    }
    kept.push_back(std::move(l));
  }
  return kept;
}

errors::Result<std::vector<Link>> Storage::All() {
  DV_ASSIGN_OR_RETURN(std::vector<Link> links, back_->All());
  return DropExpired(std::move(links));
}

errors::Result<std::vector<Link>> Storage::FindByUserID(std::uint64_t id) {
  DV_ASSIGN_OR_RETURN(std::vector<Link> links, back_->FindByUserID(id));
  return DropExpired(std::move(links));
}

errors::Result<std::vector<Link>> Storage::Gets(const std::string& path, std::uint64_t id) {
  DV_ASSIGN_OR_RETURN(std::vector<Link> links, back_->Gets(path, id));
  return DropExpired(std::move(links));
}

errors::Result<Link> Storage::GetByHash(const std::string& hash) {
  DV_ASSIGN_OR_RETURN(Link link, back_->GetByHash(hash));
  if (Expired(link, strings::NowUnix())) {
    // The record goes before the answer is given. The caller then sees an expired link as one that
    // does not exist, or gets the delete's own error if that fails.
    DV_RETURN_IF_ERROR(back_->Delete(link.Hash));
    return errors::ErrNotExist;
  }
  return link;
}

errors::Result<Link> Storage::GetPermanent(const std::string& path, std::uint64_t id) {
  return back_->GetPermanent(path, id);
}

errors::Error Storage::Save(const Link& l) { return back_->Save(l); }

errors::Error Storage::Delete(const std::string& hash) { return back_->Delete(hash); }

}  // namespace dirvane::share
