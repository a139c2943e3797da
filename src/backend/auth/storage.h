// The auth store: one stored authentication-method record, read back typed by the method the
// caller asks for.
#ifndef DIRVANE_BACKEND_AUTH_STORAGE_H_
#define DIRVANE_BACKEND_AUTH_STORAGE_H_

#include <memory>
#include <string_view>

#include "backend/auth/auther.h"
#include "backend/errors/errors.h"

namespace dirvane::auth {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual errors::Result<std::unique_ptr<Auther>> Get(std::string_view method) = 0;
  virtual errors::Error Save(const Auther& auther) = 0;
};

class Storage {
 public:
  explicit Storage(std::shared_ptr<StorageBackend> back) : back_(std::move(back)) {}
  errors::Result<std::unique_ptr<Auther>> Get(std::string_view method) {
    return back_->Get(method);
  }
  errors::Error Save(const Auther& auther) { return back_->Save(auther); }

 private:
  std::shared_ptr<StorageBackend> back_;
};

}  // namespace dirvane::auth

#endif  // DIRVANE_BACKEND_AUTH_STORAGE_H_
