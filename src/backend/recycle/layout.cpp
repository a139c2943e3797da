#include "backend/recycle/layout.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/fileutils/slashpath.h"
#include "backend/strings/strings.h"

namespace dirvane::recycle {
namespace {

namespace slashpath = fileutils::slashpath;

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr std::size_t kIdBytes = 12;

// Mount points are written with "\ooo" octal escapes for space, tab, newline and backslash.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> TopsIn(std::string_view mountinfo, std::string_view root_real) {
  const std::string root = slashpath::CleanAbs(root_real);
  std::vector<std::string> tops = {"/"};
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!fields) continue;
    const std::string point = slashpath::CleanAbs(Unescape(field));
    if (point == root || !slashpath::Within(root, point)) continue;
    std::string below = root == "/" ? point : point.substr(root.size());
    if (std::find(tops.begin(), tops.end(), below) == tops.end()) tops.push_back(std::move(below));
  }
  return tops;
}

std::vector<std::string> Tops(const std::string& root) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(root, ec);
  if (ec) return {"/"};
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return TopsIn(text.str(), real.string());
}

std::string TopFor(std::span<const std::string> tops, std::string_view path) {
  const std::string item = slashpath::CleanAbs(path);
  std::string best;
  for (const std::string& top : tops) {
    if (top == item || !slashpath::Within(top, item)) continue;
    if (best.empty() || top.size() > best.size()) best = top;
  }
  return best;
}

std::string HiddenDir(std::string_view top) {
  return slashpath::Join({slashpath::CleanAbs(top), kDirName});
}

std::string TrashDir(std::string_view top, std::uint64_t user_id) {
  return slashpath::Join({HiddenDir(top), "trash", std::to_string(user_id)});
}

std::string VersionsDir(std::string_view top) {
  return slashpath::Join({HiddenDir(top), "versions"});
}

void Protect(fileutils::ProtectedPaths* paths, const std::string& root) {
  for (const std::string& top : Tops(root)) {
    paths->AddTree(slashpath::Join({root, HiddenDir(top)}));
  }
}

bool Expired(std::int64_t stamp, std::uint64_t retention_days, std::int64_t now) {
  if (retention_days == 0) return false;
  const auto days =
      static_cast<std::int64_t>(std::min<std::uint64_t>(retention_days, std::uint64_t{1} << 40));
  return now - stamp >= days * kSecondsPerDay;
}

std::vector<std::string> OverLimit(std::span<const Sized> newest_first, std::uint64_t max_bytes) {
  std::vector<std::string> out;
  if (max_bytes == 0) return out;
  std::uint64_t total = 0;
  for (const Sized& s : newest_first) total += s.size;
  for (auto it = newest_first.rbegin(); it != newest_first.rend() && total > max_bytes; ++it) {
    out.push_back(it->id);
    total -= it->size;
  }
  return out;
}

std::vector<std::string> BeyondKeep(std::span<const std::string> newest_first, std::uint64_t keep) {
  std::vector<std::string> out;
  for (std::size_t i = newest_first.size(); i > keep; --i) out.push_back(newest_first[i - 1]);
  return out;
}

errors::Result<std::string> NewId() {
  char bytes[kIdBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Error::FromErrno("getrandom", "");
    got += static_cast<std::size_t>(n);
  }
  return strings::Hex(std::string_view(bytes, sizeof bytes));
}

}  // namespace dirvane::recycle
