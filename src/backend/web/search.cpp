#include "backend/web/search.h"

#include <string>
#include <string_view>

#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/jsoncodec/jsoncodec.h"
#include "backend/search/search.h"
#include "backend/strings/strings.h"
#include "backend/web/utils.h"

namespace dirvane::web {
namespace {

// Matches are gathered into pieces of about this size before each is written, so a large
// answer streams instead of being held whole.
constexpr std::size_t kChunk = 32 * 1024;

// The last element of a view path.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

HandlerResult searchHandler(http::ResponseWriter& w, http::Request& r, Data& d) {
  const std::string scope = fileutils::slashpath::CleanAbs(r.Path());

  search::SearchParams params;
  if (d.MayRefuseWithin(scope)) {
    // A directory is also put to the rules in its "dir/" form, as listings do, so a rule
    // written for the directory hides the directory itself too.
    params.allowed = [&d](const std::string& path, const search::Entry& entry) {
      return d.Check(path) && (!entry.dir || d.Check(path + "/"));
    };
  } else {
    // Nothing but writes in progress can be refused here; their names tell them apart.
    params.allowed = [](const std::string& path, const search::Entry&) {
      return !fileutils::IsPartialName(BaseName(path));
    };
  }
  params.stop = [&r] { return r.PeerGone(); };

  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  std::string out = "[";
  bool first = true;
  errors::Error err = search::Search(
      *d.user->Fs, scope, r.Query("query"), params,
      [&](std::string_view rel, const search::Entry& entry) -> errors::Error {
        if (!first) out.push_back(',');
        first = false;
        out.append(entry.dir ? "{\"dir\":true,\"path\":" : "{\"dir\":false,\"path\":");
        jsoncodec::AppendQuoted(&out, rel);
        out.push_back('}');
        if (out.size() < kChunk) return {};
        errors::Error wrote = w.Write(out);
        out.clear();
        return wrote;
      });
  if (!err.ok()) {
    // A client that left needs no answer, and nothing went wrong on this side.
    if (search::IsStopped(err)) return {};
    // Once part of the answer is out, only the connection can say it failed.
    if (w.HeaderWritten()) return {0, err};
    return Mapped(err, ErrorSite::kServer);
  }
  out.push_back(']');
  if (errors::Error wrote = w.Write(out); !wrote.ok()) {
    if (w.HeaderWritten()) return {0, wrote};
    return Mapped(wrote, ErrorSite::kServer);
  }
  return {};
}

}  // namespace dirvane::web
