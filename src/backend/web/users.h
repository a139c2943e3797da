// The users endpoints: the guard that lets a user reach their own account, and how a user
// request is read. The handlers themselves are declared in handlers.h.
#ifndef DIRVANE_BACKEND_WEB_USERS_H_
#define DIRVANE_BACKEND_WEB_USERS_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/http/request.h"
#include "backend/users/users.h"
#include "backend/web/data.h"
#include "backend/web/guards.h"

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

// A handler behind withSelfOrAdmin: it is handed the ID of the user the path names.
using UserHandleFunc =
    std::function<HandlerResult(http::ResponseWriter&, http::Request&, Data&, UserId)>;

// Runs `fn` for a valid token (as withUser does) whose user is the one of the path's {id} or
// an administrator, with that ID. 403 for anybody else, 500 for an ID beyond 64 bits (the
// decision is SelfOrAdmin, guards.h).
HandleFunc withSelfOrAdmin(UserHandleFunc fn);

// The {id} path variable as an unsigned 64-bit decimal number (ParseUserID).
errors::Result<UserId> getUserID(const http::Request& r);
// `text` as an unsigned 64-bit decimal number; the failures carry the messages existing clients
// know ("strconv.ParseUint: parsing ...: value out of range").
errors::Result<UserId> ParseUserID(std::string_view text);

// Reads and checks the body of a user request: ErrEmptyRequest without one, the decoding
// error for one that is no such record, ErrInvalidDataType unless "what" is "user".
errors::Result<modifyUserRequest> getUser(http::Request& r);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_USERS_H_
