/*
 * Picks at most one configuration file and turns its text into a flat map of strings.
 * LoadConfigFile settles the path first, from the caller or by probing the candidates, then
 * derives the format from the extension, reads the bytes and hands them to the parser of that
 * format. Only a parse failure becomes an error; each earlier stop returns an empty ConfigFile, so
 * a caller recognises "nothing used" by the empty path.
 */
#include "backend/cmd/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/cmd/internal/config_formats.h"

namespace dirvane::cmd {
namespace {

using internal::Values;

enum class Format { kJson, kToml, kYaml, kProperties, kHcl, kDotenv, kIni };

// The match is exact, so "JSON" gives nullopt. Keep it in step with ConfigExtensions: an extension
// listed only there would be found by the search, end it, and then be dropped for want of a
// format.
std::optional<Format> FormatOf(std::string_view ext) {
  if (ext == "json") return Format::kJson;
  if (ext == "toml") return Format::kToml;
  if (ext == "yaml" || ext == "yml") return Format::kYaml;
  if (ext == "properties" || ext == "props" || ext == "prop") return Format::kProperties;
  if (ext == "hcl" || ext == "tfvars") return Format::kHcl;
  if (ext == "dotenv" || ext == "env") return Format::kDotenv;
  if (ext == "ini") return Format::kIni;
  return std::nullopt;
}

// The extension is what follows the last dot of the file's own name; a dot in a directory
// name does not count.
std::string_view ExtensionOf(std::string_view path) {
  // "/etc/app.d/settings" is cut to "settings", which has no dot and gives an empty extension;
  // without the cut the result would be "d/settings".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base.substr(dot + 1);
}

// The whole file, or nullopt when it cannot be read (or is a directory).
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Opening a directory read-only succeeds, so the type is checked here. Asking the descriptor
  // rather than the path ensures that the file checked is the file read.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // Only zero means end of file. A short read does not, hence the loop.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

errors::Result<Values> ParseAs(Format format, const std::string& text) {
  switch (format) {
    case Format::kJson:
      return internal::ParseJson(text);
    case Format::kToml:
      return internal::ParseToml(text);
    case Format::kYaml:
      return internal::ParseYaml(text);
    case Format::kProperties:
      return internal::ParseProperties(text);
    case Format::kHcl:
      return internal::ParseHcl(text);
    case Format::kDotenv:
      return internal::ParseDotenv(text);
    case Format::kIni:
      return internal::ParseIni(text);
  }
  return Values{};
}

}  // namespace

const std::vector<std::string>& ConfigExtensions() {
  // The order is the search priority. The list is built on the first call and lives until exit, so
  // the returned reference stays valid.
  static const std::vector<std::string> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                       "properties", "props",  "prop", "hcl",
                                                       "tfvars",     "dotenv", "env",  "ini"};
  return kExtensions;
}

std::vector<std::string> ConfigCandidates(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    // "/etc/dirvane/" must not give "/etc/dirvane//.dirvane.json": the path is printed.
    std::string base = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
    for (const std::string& ext : ConfigExtensions()) out.push_back(base + ".dirvane." + ext);
  }
  return out;
}

errors::Result<ConfigFile> LoadConfigFile(const std::string& explicit_path,
                                          const std::vector<std::string>& dirs) {
  std::string path = explicit_path;
  if (path.empty()) {
    for (const std::string& candidate : ConfigCandidates(dirs)) {
      struct stat st {};
      // This tests existence, not readability: the first hit ends the search even if reading it
      // fails later. stat follows links, so a dangling link is passed over.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return ConfigFile{};
  }
  std::optional<Format> format = FormatOf(ExtensionOf(path));
  if (!format) return ConfigFile{};
  std::optional<std::string> text = ReadFile(path);
  if (!text) return ConfigFile{};
  errors::Result<Values> values = ParseAs(*format, *text);
  if (!values.ok()) {
    return errors::Error::Wrap(
        "failed to parse config file " + path + ": " + values.error().message(), values.error());
  }
  return ConfigFile{std::move(path), std::move(values).value()};
}

}  // namespace dirvane::cmd
