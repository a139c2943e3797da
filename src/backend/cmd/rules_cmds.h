// The rules and cmds commands' shared parts: their printouts and the removal of a range.
#ifndef DIRVANE_BACKEND_CMD_RULES_CMDS_H_
#define DIRVANE_BACKEND_CMD_RULES_CMDS_H_

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "backend/errors/errors.h"
#include "backend/rules/rule.h"
#include "backend/users/users.h"

namespace dirvane::cmd {

// One line per command: "<hook key>(<position>): <command>".
void printEvents(std::ostream& out, const std::map<std::string, std::vector<std::string>>& map);

// The heading names the user as given (`target`), or the global list when it is empty.
void printRules(std::ostream& out, const std::vector<rules::Rule>& list,
                const users::UserRef& target);

// Removes the entries i..j (both included) of a list of `size`; refuses, changing nothing, a
// range outside 0 <= i <= j < size.
errors::Error checkRange(long long i, long long j, std::size_t size);

template <typename T>
errors::Error removeRange(std::vector<T>& list, long long i, long long j) {
  DV_RETURN_IF_ERROR(checkRange(i, j, list.size()));
  list.erase(list.begin() + i, list.begin() + j + 1);
  return {};
}

// Whether `key` is one of the hook keys that events run: before_ or after_ and an event.
bool isHookKey(const std::string& key);

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_RULES_CMDS_H_
