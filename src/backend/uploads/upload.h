// Resumable uploads: the state of an upload that arrives in many requests (possibly over days,
// across restarts of the server), the store that keeps it, and the pure decisions of the
// protocol that carries it (tus 1.0). The bytes themselves go to a spool file (spool.h) that
// only becomes the user's file once complete. Nothing here knows of HTTP.
#ifndef DIRVANE_BACKEND_UPLOADS_UPLOAD_H_
#define DIRVANE_BACKEND_UPLOADS_UPLOAD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/errors/errors.h"

namespace dirvane::uploads {

enum class Concat {
  kNone,
  kPartial,  // one of several pieces sent in parallel, never a file of its own
  kFinal,    // the pieces joined; complete from its creation
};

// How long a finished upload's record stays: long enough for a client that lost the answer to
// its last chunk to come back and ask, whatever the expiry of unfinished ones.
inline constexpr std::int64_t kKeepFinishedSeconds = 24 * 3600;

struct Upload {
  std::string id;  // 32 lower-case hexadecimal digits
  std::uint64_t user_id = 0;
  // The file it becomes: a folder of the user's view and a name in it. A partial piece has no
  // name.
  std::string destination;
  std::string name;
  // Whether an existing file there may be replaced ("override" in the metadata).
  bool override = false;
  // Declared size; none while the client defers it.
  std::optional<std::uint64_t> length;
  // Bytes on disk and committed: what the client resumes from.
  std::uint64_t offset = 0;
  // The client's metadata, decoded.
  std::map<std::string, std::string> metadata;
  std::int64_t created = 0;
  std::int64_t expires = 0;  // Unix seconds; 0: never
  Concat concat = Concat::kNone;
  std::vector<std::string> parts;  // of a final upload: the pieces' ids, in order
  // The value the client sent as Upload-Metadata, answered back on HEAD.
  std::string metadata_header;

  // Landed on its target. The record stays until it expires, so a client whose answer to
  // the last chunk was lost learns on asking again that nothing is missing.
  bool finished = false;

  bool complete() const { return length.has_value() && offset == *length; }
};

// The record as the store keeps it (JSON), and back.
std::string ToStoredText(const Upload& u);
errors::Result<Upload> FromStoredText(std::string_view text);

// A new random id.
errors::Result<std::string> NewId();

class Store {
 public:
  virtual ~Store() = default;
  // ErrNotExist when there is none of that id.
  virtual errors::Result<Upload> Get(const std::string& id) = 0;
  virtual errors::Result<std::vector<Upload>> All() = 0;
  virtual errors::Result<std::vector<Upload>> OfUser(std::uint64_t user_id) = 0;
  // Inserts or replaces the record of `u.id`.
  virtual errors::Error Save(const Upload& u) = 0;
  virtual errors::Error Delete(const std::string& id) = 0;
};

}  // namespace dirvane::uploads

#endif  // DIRVANE_BACKEND_UPLOADS_UPLOAD_H_
