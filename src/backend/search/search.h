// Name search below a directory of a file-system view. A query carries free terms (matched as
// substrings of entry names), type filters ("type:image", "type:pdf") and a case switch
// ("case:sensitive"). The walk goes depth first in byte order of names, never follows links,
// and hands each match to a callback as soon as it is found, so a caller can stream the
// answer and stop the walk when nobody is listening any more.
#ifndef DIRVANE_BACKEND_SEARCH_SEARCH_H_
#define DIRVANE_BACKEND_SEARCH_SEARCH_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/fileutils/base_fs.h"

namespace dirvane::search {

// A type filter; it looks at the extension of the path's last element only.
using Condition = std::function<bool(std::string_view path)>;

// A parsed query.
struct searchOptions {
  // Compare terms and names exactly; otherwise both are lower-cased first
  // (strings::SimpleLower).
  bool CaseSensitive = false;
  // An entry must pass at least one of them when there are any.
  std::vector<Condition> Conditions;
  // An entry's name must contain at least one of them when there are any. An empty term
  // occurs in every name.
  std::vector<std::string> Terms;
};

searchOptions parseSearch(std::string_view text);

// What the walk knows of a reported entry, from its own attributes: a symbolic link is a
// link, whatever it points to.
struct Entry {
  bool dir = false;
  bool symlink = false;
};

// Receives the path relative to the searched directory ("/" separators, no leading "/") and
// the entry. A failure ends the walk and becomes Search's result.
using FoundFunc = std::function<errors::Error(std::string_view relative_path, const Entry& entry)>;

struct SearchParams {
  // The access test, given the entry's path in the view ("/docs/a.txt") and what it is; a
  // refused entry is not reported, but a refused directory is still descended. Null allows
  // everything.
  std::function<bool(const std::string& path, const Entry& entry)> allowed;
  // Asked before each directory is read and every few hundred entries; true ends the walk
  // (see IsStopped). Null never stops.
  std::function<bool()> stop;
};

// Walks `scope` (a path of `fs`; "" and "/" are the root) and calls `found` for every entry
// below it that matches `query`. Entries that cannot be read are skipped, and a directory
// that cannot be listed is considered itself but not descended; a scope that does not exist
// gives no matches. The result is the first failure of `found`, or the stop.
errors::Error Search(const fileutils::BasePathFs& fs, std::string_view scope,
                     std::string_view query, const SearchParams& params, const FoundFunc& found);

// The failure Search gives when `stop` ended the walk.
bool IsStopped(const errors::Error& err);

}  // namespace dirvane::search

#endif  // DIRVANE_BACKEND_SEARCH_SEARCH_H_
