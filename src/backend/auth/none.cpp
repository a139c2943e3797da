// The "noauth" method: every login is the first user.
#include "backend/auth/auther.h"

namespace dirvane::auth {

errors::Result<users::User> NoAuth::Auth(const Request&, users::Store& users,
                                         const settings::Settings&,
                                         const settings::Server& server) {
  return users.Get(server.Root, std::uint64_t{1});
}

}  // namespace dirvane::auth
