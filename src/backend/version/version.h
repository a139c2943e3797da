// The build's version texts, set by the build system; "(untracked)" and "(unknown)" when the
// build gives none.
#ifndef DIRVANE_BACKEND_VERSION_VERSION_H_
#define DIRVANE_BACKEND_VERSION_VERSION_H_

#include <string_view>

namespace dirvane::version {

extern const std::string_view Version;
extern const std::string_view CommitSHA;

}  // namespace dirvane::version

#endif  // DIRVANE_BACKEND_VERSION_VERSION_H_
