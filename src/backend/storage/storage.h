// The bundle of the stores that every command and handler receives.
#ifndef DIRVANE_BACKEND_STORAGE_STORAGE_H_
#define DIRVANE_BACKEND_STORAGE_STORAGE_H_

#include <memory>

#include "backend/auth/storage.h"
#include "backend/dav/locks.h"
#include "backend/dav/props.h"
#include "backend/recycle/store.h"
#include "backend/settings/settings.h"
#include "backend/share/share.h"
#include "backend/tasks/tasks.h"
#include "backend/uploads/upload.h"
#include "backend/users/users.h"

namespace dirvane::storage {

struct Storage {
  std::shared_ptr<users::Store> Users;
  std::shared_ptr<share::Storage> Share;
  std::shared_ptr<auth::Storage> Auth;
  std::shared_ptr<settings::Storage> Settings;
  // The trash entries and kept versions.
  std::shared_ptr<recycle::Store> Recycle;
  // The records of long operations; may be null (tasks then live in memory only).
  std::shared_ptr<tasks::StorageBackend> Tasks;
  // WebDAV's dead properties; may be null (PROPPATCH then stores nothing).
  std::shared_ptr<dav::PropStore> DavProps;
  // The WebDAV locks; may be null (locks then live in memory only).
  std::shared_ptr<dav::LockStore> DavLocks;
  // The state of resumable uploads; may be null (the tus routes then answer 404).
  std::shared_ptr<uploads::Store> Uploads;
};

}  // namespace dirvane::storage

#endif  // DIRVANE_BACKEND_STORAGE_STORAGE_H_
