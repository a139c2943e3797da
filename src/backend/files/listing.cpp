#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "backend/files/file_info.h"
#include "backend/files/internal/entry.h"
#include "backend/files/internal/text.h"
#include "backend/fileutils/partial.h"
#include "backend/fileutils/slashpath.h"
#include "backend/strings/strings.h"

namespace dirvane::files {
namespace internal {

errors::Error readListing(FileInfo* info, const Checker* checker, bool read_header) {
  DV_ASSIGN_OR_RETURN(std::vector<fileutils::FileStat> entries, info->Fs->ReadDir(info->Path));
  if (checker != nullptr && !checker->MayRefuseWithin(info->Path)) checker = nullptr;
  auto listing = std::make_shared<Listing>();
  listing->Fs = info->Fs;
  // Owning nothing, so copying it touches no counter.
  const std::shared_ptr<const fileutils::BasePathFs> borrowed(
      std::shared_ptr<const fileutils::BasePathFs>(), listing->Fs.get());
  listing->Items.reserve(entries.size());
  for (const fileutils::FileStat& entry : entries) {
    // A file still being written is not there yet.
    if (fileutils::IsPartialName(entry.name)) continue;
    std::string path = fileutils::slashpath::Join({info->Path, entry.name});
    if (checker != nullptr && !checker->Check(path)) continue;

    FileInfo item;
    item.Fs = borrowed;
    item.Name = entry.name;
    item.IsSymlink = entry.IsSymlink();
    bool invalid_link = false;
    // The status of what detection would open: the entry itself, or the target of a link.
    struct stat version = entry.sys;
    if (item.IsSymlink) {
      errors::Result<fileutils::FileStat> target = info->Fs->Stat(path);
      if (target.ok()) {
        FillFromStat(target->sys, &item);
        version = target->sys;
      } else {
        FillFromStat(entry.sys, &item);
        invalid_link = true;
      }
    } else {
      FillFromStat(entry.sys, &item);
    }
    item.Extension = fileutils::slashpath::Ext(item.Name);
    item.Path = std::move(path);

    if (item.IsDir) {
      ++listing->NumDirs;
    } else {
      ++listing->NumFiles;
      if (invalid_link) {
        item.Type = "invalid_link";
      } else {
        // Listing entries are never loaded, so detection cannot fail here.
        (void)detectType(&item, true, false, read_header, &entries, &version);
      }
    }
    listing->Items.push_back(std::move(item));
  }
  info->Listing = std::move(listing);
  return {};
}

}  // namespace internal

namespace {

// The plain orders of the listing, before any reversal. Each answers whether a goes before b.
bool NameBefore(const FileInfo& a, const std::string& a_lower, const FileInfo& b,
                const std::string& b_lower, bool asc) {
  if (a.IsDir && !b.IsDir) return asc;
  if (!a.IsDir && b.IsDir) return !asc;
  // Reversed on purpose: with asc set the names run from Z to A, and the reversed order used
  // without asc runs from A to Z, directories first both times.
  return internal::NaturalLess(b_lower, a_lower);
}

std::int64_t EffectiveSize(const FileInfo& f) {
  return f.IsDir ? f.Size - (std::int64_t{1} << 31) : f.Size;
}

// Reorders `items` by `before` over their indices, or by its operands swapped when
// `reversed`. Natural order mixes numeric and byte comparisons and is no strict weak order
// ("01a" < "1" < "1a", yet "01a" and "1a" tie), so the names are user input that could lead
// an introsort out of bounds; a merge sort stays within them whatever the comparison says.
template <typename Before>
void SortItems(std::vector<FileInfo>* items, bool reversed, Before before) {
  std::vector<std::size_t> order(items->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (reversed) {
    std::stable_sort(order.begin(), order.end(),
                     [&before](std::size_t a, std::size_t b) { return before(b, a); });
  } else {
    std::stable_sort(order.begin(), order.end(), before);
  }
  std::vector<FileInfo> sorted;
  sorted.reserve(items->size());
  for (std::size_t i : order) sorted.push_back(std::move((*items)[i]));
  *items = std::move(sorted);
}

}  // namespace

void FileInfo::ApplySort() {
  if (Listing != nullptr) Listing->ApplySort();
}

void Listing::ApplySort() {
  const std::string& by = Sorting.By;
  const bool asc = Sorting.Asc;
  if (by == "size") {
    SortItems(&Items, !asc, [this](std::size_t a, std::size_t b) {
      return EffectiveSize(Items[a]) < EffectiveSize(Items[b]);
    });
  } else if (by == "modified") {
    SortItems(&Items, !asc,
              [this](std::size_t a, std::size_t b) { return Items[a].ModTime < Items[b].ModTime; });
  } else if (by == "name" || asc) {
    // Lower-cased once per entry rather than once per comparison.
    std::vector<std::string> lower;
    lower.reserve(Items.size());
    for (const FileInfo& item : Items) lower.push_back(strings::SimpleLower(item.Name));
    SortItems(&Items, !asc, [this, &lower, asc](std::size_t a, std::size_t b) {
      return NameBefore(Items[a], lower[a], Items[b], lower[b], asc);
    });
  }
  // Any other key without asc keeps the order in which the directory was read.
}

}  // namespace dirvane::files
