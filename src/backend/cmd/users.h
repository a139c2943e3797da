// The users commands' shared parts.
#ifndef DIRVANE_BACKEND_CMD_USERS_H_
#define DIRVANE_BACKEND_CMD_USERS_H_

#include <ostream>
#include <string>
#include <vector>

#include "backend/users/users.h"

namespace dirvane::cmd {

// The table of users, one row each, in the order given.
void printUsers(std::ostream& out, const std::vector<users::User>& list);

// A user identifier of the command line: an unsigned decimal number is an ID, anything else a
// user name.
users::UserRef parseUserIdentifier(const std::string& text);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_USERS_H_
