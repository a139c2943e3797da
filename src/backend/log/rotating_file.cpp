// Placeholder until the rotating writer lands.
#include "backend/log/rotating_file.h"

namespace dirvane::log {
RotatingFile::RotatingFile(std::string path, Options options)
    : path_(std::move(path)), options_(options) {}
RotatingFile::~RotatingFile() = default;
void RotatingFile::Write(std::string_view) {}
std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point) {
  return path;
}
}  // namespace dirvane::log
