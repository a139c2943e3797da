// Share links: the `Link` record, the bodies that create and change one, and the share store facade
// that drops expired links as it reads them.
#ifndef DIRVANE_BACKEND_SHARE_SHARE_H_
#define DIRVANE_BACKEND_SHARE_SHARE_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::share {

struct Link {
  std::string Hash;
  std::string Path;
  std::uint64_t UserID = 0;
  std::int64_t Expire = 0;   // Unix seconds; 0 never expires
  std::string PasswordHash;  // "password_hash", left out when empty
  std::string Token;         // left out when empty
};

struct CreateBody {
  std::string Password;
  std::string Expires;
  std::string Unit;
};

// A change of an existing link, in the creation body's shape: each member given replaces what
// the link has, each one absent keeps it. An empty "expires" makes the link last for good, an
// empty "password" opens it to anybody with the address.
struct EditBody {
  std::optional<std::string> Password;
  std::optional<std::string> Expires;
  std::string Unit;
};

boost::json::value ToJson(const Link& l);
boost::json::value ToJson(const CreateBody& b);
errors::Error Decode(const boost::json::value& v, Link* out);
errors::Error Decode(const boost::json::value& v, CreateBody* out);
errors::Error Decode(const boost::json::value& v, EditBody* out);

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual errors::Result<std::vector<Link>> All() = 0;
  virtual errors::Result<std::vector<Link>> FindByUserID(std::uint64_t id) = 0;
  virtual errors::Result<std::vector<Link>> Gets(const std::string& path, std::uint64_t id) = 0;
  virtual errors::Result<Link> GetByHash(const std::string& hash) = 0;
  virtual errors::Result<Link> GetPermanent(const std::string& path, std::uint64_t id) = 0;
  virtual errors::Error Save(const Link& l) = 0;
  virtual errors::Error Delete(const std::string& hash) = 0;
};

class Storage {
 public:
  explicit Storage(std::shared_ptr<StorageBackend> back);

  errors::Result<std::vector<Link>> All();
  errors::Result<std::vector<Link>> FindByUserID(std::uint64_t id);
  errors::Result<std::vector<Link>> Gets(const std::string& path, std::uint64_t id);
  errors::Result<Link> GetByHash(const std::string& hash);
  errors::Result<Link> GetPermanent(const std::string& path, std::uint64_t id);
  errors::Error Save(const Link& l);
  errors::Error Delete(const std::string& hash);

 private:
  // Deletes the expired links of `links` and gives the others in order.
  errors::Result<std::vector<Link>> DropExpired(std::vector<Link> links);

  std::shared_ptr<StorageBackend> back_;
};

}  // namespace dirvane::share

#endif  // DIRVANE_BACKEND_SHARE_SHARE_H_
