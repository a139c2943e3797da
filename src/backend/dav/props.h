// Dead properties: what clients set with PROPPATCH, kept by the store per resource, namespace
// and name, the value the element exactly as it was sent. A resource is named by its path in
// the host's file system (the user's scope resolved), so two users whose scopes overlap see one
// resource's properties alike.
#ifndef DIRVANE_BACKEND_DAV_PROPS_H_
#define DIRVANE_BACKEND_DAV_PROPS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::dav {

struct DeadProp {
  std::string ns;    // namespace URI; "" for none
  std::string name;  // local name
  std::string xml;   // the property element, self-contained (see ElementXml)
};

// One instruction of a PROPPATCH: set `prop`, or remove the property `prop` names.
struct PropChange {
  DeadProp prop;
  bool remove = false;
};

class PropStore {
 public:
  virtual ~PropStore() = default;
  // The properties of the resource at `path`, in the order they were first set.
  virtual errors::Result<std::vector<DeadProp>> Get(const std::string& path) = 0;
  // Applies every change in one transaction: all or none.
  virtual errors::Error Apply(const std::string& path, std::span<const PropChange> changes) = 0;
  // After a move of `from` to `to`: the properties at and below `from` move along, replacing
  // what was at and below `to`.
  virtual errors::Error Move(const std::string& from, const std::string& to) = 0;
  // After a copy: those at and below `from` copied to `to`, replacing what was there.
  virtual errors::Error Copy(const std::string& from, const std::string& to) = 0;
  // After a removal: those at and below `path` go.
  virtual errors::Error Remove(const std::string& path) = 0;
};

}  // namespace dirvane::dav

#endif  // DIRVANE_BACKEND_DAV_PROPS_H_
