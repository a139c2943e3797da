// Work of the trash and the versions that nobody waits for: freeing the blocks of a content a
// save pushed out, summing the size of a deleted tree. One thread of the process does it in
// order, so a burst of deletes costs no more threads than one.
#ifndef DIRVANE_BACKEND_RECYCLE_LATER_H_
#define DIRVANE_BACKEND_RECYCLE_LATER_H_

#include <functional>

namespace dirvane::recycle {

// Runs `job` on the background thread, soon. Far behind (a long queue), it runs `job` at once
// on the caller's thread instead, as the work was done before, rather than queue without bound.
// A crash drops what is queued: each job's effect must be one the sweep can make good.
void Later(std::function<void()> job);

}  // namespace dirvane::recycle

#endif  // DIRVANE_BACKEND_RECYCLE_LATER_H_
