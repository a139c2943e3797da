/*
 * Turns two build macros into string constants; the header's extern declarations make them visible
 * to other files.
 */
#include "backend/version/version.h"

#ifndef DIRVANE_VERSION
#define DIRVANE_VERSION "(untracked)"
#endif
#ifndef DIRVANE_COMMIT_SHA
#define DIRVANE_COMMIT_SHA "(unknown)"
#endif

namespace dirvane::version {

const std::string_view Version = DIRVANE_VERSION;
const std::string_view CommitSHA = DIRVANE_COMMIT_SHA;

}  // namespace dirvane::version
