// The extension table behind TypeByExtension, built from a mime.types file.
#ifndef DIRVANE_BACKEND_MIME_INTERNAL_MIME_TABLE_H_
#define DIRVANE_BACKEND_MIME_INTERNAL_MIME_TABLE_H_

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dirvane::mime::internal {

class ExtensionTable {
 public:
  // Reads "type ext ext ..." lines; "#" starts a comment. A later line wins for an extension
  // named twice.
  void Parse(std::istream& in);
  // Maps ".ext" (and its lower-case form) to `type`; text types get "; charset=utf-8".
  void Add(std::string_view ext, std::string_view type);
  // The type of `ext` as given, else of its lower-case form; "" when unknown.
  std::string Lookup(std::string_view ext) const;
  bool empty() const { return exact_.empty(); }

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The table of the file at `path`, or the built-in table when it cannot be read or holds no
// entry.
ExtensionTable LoadExtensionTable(const std::string& path);
// The common video, audio, image, pdf and text types.
ExtensionTable BuiltinExtensionTable();

}  // namespace dirvane::mime::internal

#endif  // DIRVANE_BACKEND_MIME_INTERNAL_MIME_TABLE_H_
