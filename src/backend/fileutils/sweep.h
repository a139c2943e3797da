// The clean-up at start of what writes interrupted by a crash left behind: the temporary files
// of uploads, saves and copies that never got renamed into place.
#ifndef DIRVANE_BACKEND_FILEUTILS_SWEEP_H_
#define DIRVANE_BACKEND_FILEUTILS_SWEEP_H_

#include <cstddef>
#include <string>

#include "backend/errors/errors.h"
#include "backend/fileutils/file.h"

namespace dirvane::fileutils {

struct SweepResult {
  std::size_t removed = 0;
  // The first failure met (a directory that could not be read, a file that could not be
  // removed); the sweep goes on past it.
  errors::Error first_error;
};

// Removes, below the host directory `root`, every regular file whose name IsPartialName, whose
// modification time lies before `older_than`, and that no writer holds locked (partial.h). It
// is the lock that spares a write in progress, this process's own included: file times may come
// from a coarser clock than `older_than`, so a file made just after that instant can carry an
// earlier time. `older_than`, the time the process started, spares the writes begun after it
// that hold no lock: those on a file system without flock(2), and the export files of the
// administration commands. Symbolic links are never followed, so the sweep stays inside the
// tree; the trees other servers serve below `root` are part of it.
// A directory named with kPartialFolderPrefix (an extraction's folder) is removed with everything
// in it on the same terms: older than `older_than` and lockable.
SweepResult RemoveStalePartials(const std::string& root, TimePoint older_than);

}  // namespace dirvane::fileutils

#endif  // DIRVANE_BACKEND_FILEUTILS_SWEEP_H_
