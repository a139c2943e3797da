// Resumable uploads below /api/tus, in the tus 1.0 protocol (core, creation, creation with
// upload, deferred length, expiration, checksums, termination, concatenation): a client sends
// a large file in chunks, across dropped connections and restarts of the server, and the file
// appears at its target only once complete, with the same rights, rules, hooks and kept
// version as an upload through /api/resources.
#ifndef DIRVANE_BACKEND_WEB_TUS_H_
#define DIRVANE_BACKEND_WEB_TUS_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backend/http/response.h"
#include "backend/storage/storage.h"
#include "backend/uploads/spool.h"
#include "backend/uploads/sweep.h"
#include "backend/uploads/upload.h"
#include "backend/web/data.h"

namespace dirvane::web {

// What the tus routes share for the life of the server: the spool, its sweep, and which
// uploads a request is writing now (one at a time each: a second gets 423).
class TusService {
 public:
  // Opens the spool below `root` and brings it in step with the store (uploads::Recover).
  static errors::Result<std::shared_ptr<TusService>> Start(std::shared_ptr<uploads::Store> store,
                                                           const std::string& root);

  const uploads::Spool& spool() const { return *spool_; }

  // Takes `id` for the caller; false when another request holds it.
  bool Take(const std::string& id);
  void Release(const std::string& id);

 private:
  std::shared_ptr<uploads::Spool> spool_;
  std::unique_ptr<uploads::Sweeper> sweeper_;
  std::mutex mu_;
  std::set<std::string> busy_;
};

// The handler of every method below /api/tus, behind the user guard; `svc` null answers 404.
HandleFunc tusHandler(std::shared_ptr<TusService> svc);
// Sets "Tus-Resumable" on every answer of `next` but those to OPTIONS, the guard's refusals
// included.
HandleFunc withTusHeaders(HandleFunc next);

// The target of an upload, decided at its creation and again at its completion.
struct TusTarget {
  std::string path;       // in the user's view
  HandlerResult refusal;  // status 0: allowed
};
// The file `u` becomes for the request's user: the rights and rules of POST /api/resources,
// the replacement of an existing file only with "override", and a free versioned name with
// "rename".
TusTarget decideTusTarget(const Data& d, const uploads::Upload& u);
// Puts the complete upload `u` onto `target` keeping the replaced content as a version, runs
// the after-upload commands, and marks the record finished (the spool's file gone).
HandlerResult completeTusUpload(Data& d, const uploads::Spool& spool, uploads::Upload& u);

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_TUS_H_
