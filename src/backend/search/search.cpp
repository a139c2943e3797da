/*
 * Turns a query into filters and terms, then walks a directory tree and reports the entries that
 * pass. Search parses the text once and gives the result to a Walker, which keeps an explicit
 * stack with one Frame per directory instead of recursing. Each directory is read and sorted whole
 * before its first entry is looked at, and the path of the current entry is built in one shared
 * string that is cut back for every entry. An entry is reported before its contents, and an error
 * from the callback or a stop ends the walk at once.
 */
#include "backend/search/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "backend/fileutils/slashpath.h"
#include "backend/mime/mime.h"
#include "backend/strings/strings.h"

namespace dirvane::search {
namespace {

constexpr std::string_view kCaseSensitive = "case:sensitive";
constexpr std::string_view kCaseInsensitive = "case:insensitive";
// IsStopped knows a stopped walk by this text, so the walk and the test must go on sharing it.
constexpr std::string_view kStopped = "search stopped";

// Directories deeper than this are opened by their path in the view instead of relative to an
// open parent, so a very deep tree cannot exhaust the process's descriptors.
constexpr std::size_t kMaxHeldDirs = 64;
// How many entries pass between two questions to `stop`.
constexpr std::size_t kStopEvery = 512;

// Compiled on first use and then shared; a const RE2 may be used by several threads at once.
const RE2& TypeRegexp() {
  static const RE2 re("type:(\\w+)");
  return re;
}

// Goes through the text once from left to right and copies what lies between the matches. Pieces
// that only come together through a removal are not looked at again.
void RemoveAll(std::string* text, std::string_view what) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text->find(what, from)) != std::string::npos;
       from = at + what.size()) {
    out.append(*text, from, at - from);
  }
  out.append(*text, from, std::string::npos);
  *text = std::move(out);
}

// The extension of the last element of `path`: from its last ".", the dot included.
std::string_view Ext(std::string_view path) {
  // "a.tar.gz" gives ".gz" and ".profile" gives all of itself. The search ends at a slash, so the
  // dot in "v1.2/readme" does not count and the result is empty.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// A name without an extension never passes, as it has no type to look up.
Condition MimePrefix(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view path) {
    std::string_view ext = Ext(path);
    if (ext.empty()) return false;
    return mime::TypeByExtension(ext).starts_with(prefix);
  };
}

Condition ConditionFor(const std::string& word) {
  if (word == "image") return MimePrefix("image");
  if (word == "audio" || word == "music") return MimePrefix("audio");
  if (word == "video") return MimePrefix("video");
  // Any other word is taken as the extension itself and compared exactly, so "type:pdf" passes
  // "a.pdf" but not "a.PDF".
  return [ext = "." + word](std::string_view path) { return Ext(path) == ext; };
}

// One directory being walked: its entries in byte order of their names, and where the walk
// stands among them.
struct Frame {
  // -1 in a directory nested too deep to keep its descriptor; its children are then opened by
  // their path.
  int fd = -1;
  // The directory's view path ("/", "/docs").
  std::size_t path_len = 0;
  // The NUL lets a name's data pointer go straight to fstatat and openat. Items hold offsets and
  // not pointers because this string may reallocate while it is filled and moves with its Frame.
  std::string names;  // the names, each followed by a NUL
  struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    unsigned char type;
  };
  std::vector<Item> items;
  std::size_t next = 0;

  Frame() = default;
  // The stack moves its frames when it grows. Taking the descriptor out of the source keeps the
  // source's destructor from closing it.
  Frame(Frame&& o) noexcept
      : fd(std::exchange(o.fd, -1)),
        path_len(o.path_len),
        names(std::move(o.names)),
        items(std::move(o.items)),
        next(o.next) {}
  Frame& operator=(Frame&&) = delete;
  ~Frame() {
    if (fd >= 0) ::close(fd);
  }
  std::string_view Name(const Item& it) const { return {names.data() + it.offset, it.length}; }
};

// Reads every entry of the open directory `fd` into `frame`, sorted; false when the listing
// failed.
bool ReadEntries(int fd, Frame* frame, std::vector<char>* buf) {
  // One call returns as many records as fit in the buffer, and 0 marks the end. An interrupted
  // call is repeated; any other error gives up the whole directory, including what was read so
  // far.
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf->data(), buf->size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf->data() + at);
      // Moves on before the checks below, so that skipping "." or ".." cannot read the same record
      // again.
      at += d->d_reclen;
      std::size_t len = std::strlen(d->d_name);
      if ((len == 1 && d->d_name[0] == '.') ||
          (len == 2 && d->d_name[0] == '.' && d->d_name[1] == '.')) {
        continue;
      }
      // The offset is the length of the names so far, so it must be taken before the append. For
      // "a" and then "bc" the offsets are 0 and 2, the NUL after "a" being counted.
      frame->items.push_back({static_cast<std::uint32_t>(frame->names.size()),
                              static_cast<std::uint32_t>(len), d->d_type});
      frame->names.append(d->d_name, len + 1);
    }
  }
  const std::string& names = frame->names;
  std::sort(frame->items.begin(), frame->items.end(),
            [&names](const Frame::Item& a, const Frame::Item& b) {
              return std::string_view(names.data() + a.offset, a.length) <
                     std::string_view(names.data() + b.offset, b.length);
            });
  return true;
}

class Walker {
 public:
  // Keeps references to its arguments, which must therefore outlive it; only the read buffer,
  // shared by all directories, is its own.
  Walker(const fileutils::BasePathFs& fs, const searchOptions& opts, const SearchParams& params,
         const FoundFunc& found)
      : fs_(fs), opts_(opts), params_(params), found_(found), buf_(64 * 1024) {
    for (const std::string& t : opts_.Terms) {
      // One empty term is enough for every name to match, so the names need not be searched at
      // all.
      if (t.empty()) any_name_ = true;
    }
  }

  errors::Error Run(std::string scope) {
    // What is cut from the front of each reported path. The root counts as 0, because its path_ is
    // empty and entries are built as "/" plus the name.
    scope_len_ = scope == "/" ? 0 : scope.size();
    // The view's own root may be a link the administrator chose; anything below it is taken
    // by its own attributes, and the directories on the way are resolved by the view, so
    // that no link leads the walk out of it.
    int flags = O_RDONLY | O_DIRECTORY | (scope == "/" ? 0 : O_NOFOLLOW);
    errors::Result<fileutils::File> opened = fs_.OpenFile(scope, flags, 0);
    if (!opened.ok()) return {};
    int fd = opened->Release();
    path_ = scope == "/" ? std::string() : scope;

    std::vector<Frame> stack;
    if (Stopped()) return errors::Error::Message(std::string(kStopped));
    Frame top;
    top.fd = fd;
    top.path_len = path_.size();
    if (!ReadEntries(fd, &top, &buf_)) return {};
    stack.push_back(std::move(top));

    while (!stack.empty()) {
      // This reference and the name taken from it point into the stack's storage, so neither may
      // be used after the push_back at the end of the loop.
      Frame& f = stack.back();
      if (f.next == f.items.size()) {
        stack.pop_back();
        continue;
      }
      // Advances before the entry is handled, so each "continue" below goes on to the next one.
      const Frame::Item item = f.items[f.next++];
      const std::string_view name = f.Name(item);
      // Drops whatever the previous entry or a finished subdirectory left behind: with path_len 5
      // for "/docs", "/docs/a/b" becomes "/docs" again before the next name is added.
      path_.resize(f.path_len);
      path_.push_back('/');
      path_.append(name);

      if (++since_stop_ >= kStopEvery) {
        since_stop_ = 0;
        if (Stopped()) return errors::Error::Message(std::string(kStopped));
      }

      unsigned char type = item.type;
      // Some file systems do not give the type in the listing. It is then read from the entry's
      // own attributes, without following a link.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (f.fd >= 0) {
          if (::fstatat(f.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        } else {
          errors::Result<fileutils::FileStat> own = fs_.Lstat(path_);
          if (!own.ok()) continue;  // attributes unreadable: skipped
          st = own->sys;
        }
        type = IFTODT(st.st_mode);
      }
      Entry entry{type == DT_DIR, type == DT_LNK};
      // An entry that is filtered out or refused is no error here, so a directory that does not
      // match is still searched.
      DV_RETURN_IF_ERROR(Consider(name, entry));
      if (!entry.dir) continue;

      // Descend: the directory's entries come next, before its later siblings.
      if (Stopped()) return errors::Error::Message(std::string(kStopped));
      // An entry replaced by a link since the listing was read fails to open instead of being
      // followed.
      const int open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
      int child = -1;
      if (f.fd >= 0) {
        child = ::openat(f.fd, name.data(), open_flags | O_CLOEXEC);
      } else if (errors::Result<fileutils::File> sub = fs_.OpenFile(path_, open_flags, 0);
                 sub.ok()) {
        child = sub->Release();
      }
      if (child < 0) continue;  // cannot be listed: considered, not descended
      Frame next;
      next.fd = child;
      next.path_len = path_.size();
      if (!ReadEntries(child, &next, &buf_)) continue;
      // The entries are already in memory, so closing costs only the quick way to open children.
      // The first 64 frames keep their descriptors, and from the 65th on children are opened
      // through fs_.
      if (stack.size() >= kMaxHeldDirs) {
        ::close(next.fd);
        next.fd = -1;
      }
      stack.push_back(std::move(next));
    }
    return {};
  }

 private:
  bool Stopped() const { return params_.stop && params_.stop(); }

  // Only the name is lower-cased here, as parseSearch has already done so with the terms. The
  // buffer is a member so that its memory is used again for the next name.
  bool NameMatches(std::string_view name) {
    if (opts_.Terms.empty() || any_name_) return true;
    std::string_view subject = name;
    if (!opts_.CaseSensitive) {
      strings::SimpleLowerInto(name, &lower_);
      subject = lower_;
    }
    for (const std::string& t : opts_.Terms) {
      if (subject.find(t) != std::string_view::npos) return true;
    }
    return false;
  }

  // The filters on the name come first, so the caller's access test is asked only about entries
  // that would otherwise be reported.
  errors::Error Consider(std::string_view name, const Entry& entry) {
    if (!opts_.Conditions.empty()) {
      bool any = false;
      for (const Condition& c : opts_.Conditions) {
        if (c(name)) {
          any = true;
          break;
        }
      }
      if (!any) return {};
    }
    if (!NameMatches(name)) return {};
    if (params_.allowed && !params_.allowed(path_, entry)) return {};
    // For the scope "/docs" and the path "/docs/a/b.txt" this leaves "/a/b.txt", and the slash is
    // then removed.
    std::string_view rel = std::string_view(path_).substr(scope_len_);
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return found_(rel, entry);
  }

  const fileutils::BasePathFs& fs_;
  const searchOptions& opts_;
  const SearchParams& params_;
  const FoundFunc& found_;
  std::vector<char> buf_;
  bool any_name_ = false;
  std::string lower_;
  std::string path_;
  std::size_t scope_len_ = 0;
  std::size_t since_stop_ = 0;
};

}  // namespace

searchOptions parseSearch(std::string_view text) {
  searchOptions opts;
  std::string t(text);
  // Must be read before the switches are removed. When a query has both, the sensitive one wins.
  opts.CaseSensitive = t.find(kCaseSensitive) != std::string::npos;
  RemoveAll(&t, kCaseInsensitive);
  RemoveAll(&t, kCaseSensitive);
  t = std::string(strings::TrimSpace(t));

  re2::StringPiece input(t);
  std::string word;
  bool matched = false;
  // Moves a view along t and leaves t itself alone. The filters are cut out only after the loop,
  // since changing t earlier would pull the text from under the view.
  while (RE2::FindAndConsume(&input, TypeRegexp(), &word)) {
    matched = true;
    opts.Conditions.push_back(ConditionFor(word));
  }
  if (matched) RE2::GlobalReplace(&t, TypeRegexp(), "");

  // Comes after the filters are read, so their words keep the case they were typed in.
  if (!opts.CaseSensitive) t = strings::SimpleLower(t);
  std::string_view rest = strings::TrimSpace(t);
  if (rest.empty()) return opts;
  // A quoted rest is one term with its spaces: "my file" in quotes looks for exactly that text. A
  // lone quote mark is both front and back, so only one character is removed and the term is
  // empty.
  if (rest.front() == '"' && rest.back() == '"') {
    rest.remove_prefix(1);
    if (!rest.empty()) rest.remove_suffix(1);
    opts.Terms.emplace_back(rest);
    return opts;
  }
  // Splits at every single space, so two in a row give an empty term between them, and that
  // matches every name.
  for (std::size_t from = 0;;) {
    std::size_t sp = rest.find(' ', from);
    if (sp == std::string_view::npos) {
      opts.Terms.emplace_back(rest.substr(from));
      break;
    }
    opts.Terms.emplace_back(rest.substr(from, sp - from));
    from = sp + 1;
  }
  return opts;
}

// The parsed options live here because the walker only refers to them. The scope is cleaned first,
// since Run compares it with "/" and uses its length to cut the paths.
errors::Error Search(const fileutils::BasePathFs& fs, std::string_view scope,
                     std::string_view query, const SearchParams& params, const FoundFunc& found) {
  const searchOptions opts = parseSearch(query);
  Walker walker(fs, opts, params, found);
  return walker.Run(fileutils::slashpath::CleanAbs(scope));
}

bool IsStopped(const errors::Error& err) { return !err.ok() && err.message() == kStopped; }

}  // namespace dirvane::search
