// The XML of WebDAV locks: the `lockinfo` body of a LOCK request, and the `activelock`,
// `lockdiscovery` and `supportedlock` elements of the answers and of PROPFIND. Elements are
// written with the prefix "D" bound to "DAV:" by an enclosing element.
#ifndef DIRVANE_BACKEND_DAV_LOCKXML_H_
#define DIRVANE_BACKEND_DAV_LOCKXML_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/dav/locks.h"
#include "backend/errors/errors.h"

namespace dirvane::dav {

// The largest LOCK body read: a lockinfo is a few hundred bytes, owner included.
inline constexpr std::size_t kMaxLockBody = 64 * 1024;

struct LockInfo {
  bool exclusive = true;
  // The <owner> element, self-contained (its namespaces declared on it); empty without one.
  std::string owner_xml;
};

// Parses a <D:lockinfo> body: exactly one of exclusive and shared in lockscope, write in
// locktype. A body that is no such element (or no well-formed XML, or has a document type
// declaration) fails with ErrInvalidRequestParams, a larger one than kMaxLockBody with kTooLarge.
errors::Result<LockInfo> ParseLockInfo(std::string_view body);

// One <D:activelock> of `lock`, with the lock root as `root_href` (already escaped for a URL)
// and the seconds left from `now`.
void AppendActiveLock(std::string& out, const Lock& lock, std::string_view root_href,
                      std::int64_t now);

// The <D:supportedlock> property: exclusive and shared write locks.
void AppendSupportedLockXml(std::string& out);

// The answer body of a LOCK: <D:prop> with the lockdiscovery of `lock`.
std::string LockAnswer(const Lock& lock, std::string_view root_href, std::int64_t now);

// A <D:error> body with one precondition element, `name` in DAV:, holding the given hrefs.
std::string ErrorBody(std::string_view name, const std::vector<std::string>& hrefs = {});

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_LOCKXML_H_
