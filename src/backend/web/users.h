// The users endpoints: the guard that lets a user reach their own account, and how a user
// request is read. The handlers themselves are declared in handlers.h.
#ifndef DIRVANE_BACKEND_WEB_USERS_H_
#define DIRVANE_BACKEND_WEB_USERS_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/users/users.h"
#include "backend/web/data.h"

namespace dirvane::web {

// What a change names: the kind of record and the fields to change.
struct modifyRequest {
  std::string What;
  std::vector<std::string> Which;
};

// The body of a user request. `Data` stays empty when the member is missing or null.
struct modifyUserRequest : modifyRequest {
  std::optional<users::User> Data;
};

errors::Error Decode(const boost::json::value& v, modifyUserRequest* out);

// Runs `fn` for a valid token (as withUser does) whose user is the one of the path's {id} or
// an administrator; the ID goes to Data::raw as std::uint64_t. 403 for anybody else, 500 for
// an ID beyond 64 bits.
HandleFunc withSelfOrAdmin(HandleFunc fn);

// The {id} path variable as an unsigned 64-bit decimal number.
errors::Result<std::uint64_t> getUserID(const http::Request& r);

// Reads and checks the body of a user request: ErrEmptyRequest without one, the decoding
// error for one that is no such record, ErrInvalidDataType unless "what" is "user".
errors::Result<modifyUserRequest> getUser(http::Request& r);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_USERS_H_
