#include "backend/sandbox/sandbox.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

#include "backend/fileutils/slashpath.h"
#include "backend/process/look_path.h"
#include "backend/process/process.h"
#include "backend/strings/strings.h"

namespace dirvane::sandbox {
namespace {

// The system's top-level directories that programs reach; on a merged-/usr system they are
// links into /usr and are re-created as the same links.
constexpr std::string_view kSystemDirs[] = {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"};

// What of /etc no command may read: the password hashes, the TLS private keys, the sudo rules.
// The SSH host keys are found by name below.
constexpr std::string_view kEtcSecrets[] = {
    "/etc/shadow",      "/etc/gshadow", "/etc/shadow-",   "/etc/gshadow-",
    "/etc/ssl/private", "/etc/sudoers", "/etc/sudoers.d", "/etc/security/opasswd",
};

enum class EntryKind { kMissing, kDir, kFile, kLink, kOther };

EntryKind KindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kMissing;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The host path with its links resolved; empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  std::free(real);
  return out;
}

std::string JoinHost(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Strictly below: `dir` itself is not.
bool Below(std::string_view path, std::string_view dir) {
  return path != dir && fileutils::slashpath::Within(dir, path);
}

// The names in a directory, in byte order so that the same tree always gives the same
// arguments.
errors::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Error::FromErrno("open", dir);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Args {
 public:
  void Add(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) v_.emplace_back(w);
  }
  // Hides a host entry of `kind` that appears at `inside`: an empty read-only directory for a
  // directory, the empty character device for anything else.
  void Mask(EntryKind kind, std::string_view inside) {
    if (kind == EntryKind::kDir) {
      Add({"--tmpfs", inside, "--remount-ro", inside});
    } else {
      Add({"--ro-bind", "/dev/null", inside});
    }
  }
  std::vector<std::string> Take() { return std::move(v_); }

 private:
  std::vector<std::string> v_;
};

// Masks the host path `path` (bound at the same path inside) if it exists. A link is followed
// on the host, and its target masked where that lies in the same system tree.
void MaskSystemPath(Args& a, const std::string& path, std::string_view tree) {
  EntryKind kind = KindOf(path);
  std::string target = path;
  if (kind == EntryKind::kLink) {
    target = RealPath(path);
    if (target.empty() || !Below(target, tree)) return;
    kind = KindOf(target);
  }
  if (kind != EntryKind::kMissing) a.Mask(kind, target);
}

// The programs, the libraries, /etc without its secrets, and fresh /proc, /dev and /tmp.
void AddSystem(Args& a, const Host& host) {
  a.Add({"--ro-bind", "/usr", "/usr"});
  for (std::string_view dir : kSystemDirs) {
    const std::string path(dir);
    switch (KindOf(path)) {
      case EntryKind::kLink: {
        const std::string target = ReadLink(path);
        if (!target.empty()) a.Add({"--symlink", target, path});
        break;
      }
      case EntryKind::kDir:
        a.Add({"--ro-bind", path, path});
        break;
      default:
        break;
    }
  }
  a.Add({"--ro-bind", "/etc", "/etc"});
  for (std::string_view secret : kEtcSecrets) MaskSystemPath(a, std::string(secret), "/etc");
  if (errors::Result<std::vector<std::string>> ssh = ReadNames("/etc/ssh"); ssh.ok()) {
    for (const std::string& name : *ssh) {
      if (name.starts_with("ssh_host_") && name.ends_with("_key")) {
        MaskSystemPath(a, "/etc/ssh/" + name, "/etc");
      }
    }
  }
  for (const ServerFile& f : host.server_files) {
    for (std::string_view tree : {"/etc", "/usr"}) {
      if (Below(f.path, tree)) MaskSystemPath(a, f.path, tree);
    }
  }
  a.Add({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
}

// Which paths of the scope the sandbox shows. Only prefix rules can be mounted: an allow rule
// with a regular expression is left out, which can only hide more, and a deny rule with one is
// accepted unenforced (BuildArgs refuses it otherwise).
//
// Paths are those of the access test: "/" for the scope, "/a/b" below it. A path's verdict
// holds for everything below it unless some rule or server file names a longer path that
// begins with it, so the tree is read only along such names.
class ScopePlan {
 public:
  ScopePlan(const Host& host, const Request& req, Args* out)
      : out_(out), bind_(Writable(req.perm) ? "--bind" : "--ro-bind") {
    for (const auto* list : {&req.global_rules, &req.user_rules}) {
      auto& kept = list == &req.global_rules ? global_ : user_;
      for (const rules::Rule& r : *list) {
        if (r.Regex) continue;
        kept.push_back(r);
        marks_.push_back(r.Path);
      }
    }
    std::vector<std::string> scope_forms = {req.scope};
    if (std::string real = RealPath(req.scope); !real.empty() && real != req.scope) {
      scope_forms.push_back(std::move(real));
    }
    for (const ServerFile& f : host.server_files) {
      std::vector<std::string> forms = {f.path};
      if (std::string real = RealPath(f.path); !real.empty() && real != f.path) {
        forms.push_back(std::move(real));
      }
      const bool family = f.family_middle > 0;
      for (const std::string& form : forms) {
        for (const std::string& scope : scope_forms) {
          if (!family && (form == scope || (f.tree && Below(scope, form)))) {
            whole_scope_protected_ = true;
          } else if (Below(form, scope)) {
            std::string rel = scope == "/" ? form : form.substr(scope.size());
            marks_.push_back(rel);
            protected_.push_back({std::move(rel), f.tree, f.family_middle, f.family_suffix});
          }
        }
      }
    }
  }

  errors::Error Run(const std::string& scope) {
    const std::string home(kHome);
    if (whole_scope_protected_) {
      out_->Add({"--tmpfs", home, "--remount-ro", home});
      return {};
    }
    if (Allowed("/")) {
      out_->Add({bind_, scope, home});
      return Walk("/", scope, false);
    }
    // Everything is denied but what later rules open again.
    out_->Add({"--tmpfs", home});
    DV_RETURN_IF_ERROR(Walk("/", scope, true));
    out_->Add({"--remount-ro", home});
    return {};
  }

 private:
  bool Allowed(const std::string& path) const {
    return !Protected(path) && rules::Allowed(path, false, global_, user_);
  }

  bool Protected(std::string_view path) const {
    for (const ServerFile& f : protected_) {
      if (f.family_middle > 0) {
        const std::size_t fixed = f.path.size() + f.family_suffix.size();
        if (path.size() == fixed + f.family_middle && path.starts_with(f.path) &&
            path.ends_with(f.family_suffix) &&
            path.substr(f.path.size(), f.family_middle).find('/') == std::string_view::npos) {
          return true;
        }
      } else if (path == f.path || (f.tree && Below(path, f.path))) {
        return true;
      }
    }
    return false;
  }

  // Whether a rule or server file names a path longer than `prefix` that begins with it.
  bool Varies(std::string_view prefix) const {
    for (const std::string& m : marks_) {
      if (m.size() > prefix.size() && m.starts_with(prefix)) return true;
    }
    return false;
  }

  // Whether the entry `path` of the directory `dir` may be judged otherwise than the
  // directory's content: a mark below `dir` begins with the entry's path or is a prefix of it.
  bool Affects(std::string_view dir, std::string_view path) const {
    for (const std::string& m : marks_) {
      if (m.size() <= dir.size() || !m.starts_with(dir)) continue;
      if (m.starts_with(path) || path.starts_with(m)) return true;
    }
    return false;
  }

  static std::string Inside(std::string_view path) {
    std::string out(kHome);
    if (path != "/") out.append(path);
    return out;
  }

  // Plans the entries of the directory `dir` (a path ending in "/") at `host_dir`. `masked`:
  // the directory's content is hidden under an empty file system, so only what is allowed
  // appears, bound in; otherwise everything appears and what is denied is masked.
  errors::Error Walk(const std::string& dir, const std::string& host_dir, bool masked) {
    if (!Varies(dir)) return {};
    DV_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(host_dir));
    for (const std::string& name : names) {
      const std::string path = dir + name;
      if (!Affects(dir, path)) continue;
      const std::string host = JoinHost(host_dir, name);
      const std::string inside = Inside(path);
      const bool self_ok = Allowed(path);
      const EntryKind kind = KindOf(host);
      if (kind == EntryKind::kDir) {
        const std::string content = path + "/";
        const bool content_ok = Allowed(content);
        const bool varies = Varies(content);
        if (!masked) {
          if (content_ok) {
            if (varies) DV_RETURN_IF_ERROR(Walk(content, host, false));
          } else {
            out_->Add({"--tmpfs", inside});
            if (varies) DV_RETURN_IF_ERROR(Walk(content, host, true));
            out_->Add({"--remount-ro", inside});
          }
        } else if (content_ok) {
          out_->Add({bind_, host, inside});
          if (varies) DV_RETURN_IF_ERROR(Walk(content, host, false));
        } else {
          // The directory's name may show, its content only where a later rule opens it.
          if (self_ok) out_->Add({"--dir", inside});
          if (varies) DV_RETURN_IF_ERROR(Walk(content, host, true));
        }
      } else if (kind == EntryKind::kLink) {
        // A link is judged where it leads: inside, that is the scope's own masked tree. Only
        // its text is recreated where its directory is hidden.
        if (masked && self_ok) {
          if (std::string target = ReadLink(host); !target.empty()) {
            out_->Add({"--symlink", target, inside});
          }
        }
      } else if (kind == EntryKind::kFile || kind == EntryKind::kOther) {
        if (!masked) {
          if (!self_ok) out_->Mask(kind, inside);
        } else if (self_ok && kind == EntryKind::kFile) {
          out_->Add({bind_, host, inside});
        }
      }
    }
    return {};
  }

  Args* out_;
  std::string bind_;
  std::vector<rules::Rule> global_;
  std::vector<rules::Rule> user_;
  // Paths the rules and the server's files name, as paths of the scope.
  std::vector<std::string> marks_;
  std::vector<ServerFile> protected_;  // the server's files as paths of the scope
  bool whole_scope_protected_ = false;
};

}  // namespace

Request ForUser(const users::User& user, const settings::Settings& settings) {
  Request req;
  req.scope = user.FullPath("/");
  if (req.scope.size() > 1 && req.scope.back() == '/') req.scope.pop_back();
  req.perm = user.Perm;
  req.global_rules = settings.Rules;
  req.user_rules = user.Rules;
  req.exec = settings.Exec;
  return req;
}

bool Writable(const users::Permissions& perm) {
  return perm.Create && perm.Modify && perm.Rename && perm.Delete;
}

bool HasRegexpDeny(const std::vector<rules::Rule>& global_rules,
                   const std::vector<rules::Rule>& user_rules) {
  for (const auto* list : {&global_rules, &user_rules}) {
    for (const rules::Rule& r : *list) {
      if (r.Regex && !r.Allow) return true;
    }
  }
  return false;
}

std::string InsidePath(std::string_view scope, std::string_view host_path) {
  if (host_path == scope) return std::string(kHome);
  if (!Below(host_path, scope)) return {};
  std::string out(kHome);
  out.append(scope == "/" ? host_path : host_path.substr(scope.size()));
  return out;
}

errors::Result<std::vector<std::string>> BuildArgs(const Host& host, const Request& req) {
  if (req.command.empty()) return errors::Error::Message("exec: no command");
  for (const auto* list : {&req.global_rules, &req.user_rules}) {
    if (!rules::Validate(*list).ok()) {
      return errors::Error::Wrap(std::string(kBrokenRulesRefused), errors::ErrPermissionDenied);
    }
  }
  if (!req.exec.AllowRegexpRules && HasRegexpDeny(req.global_rules, req.user_rules)) {
    return errors::Error::Wrap(std::string(kRegexpRulesRefused), errors::ErrPermissionDenied);
  }
  Args a;
  if (host.run_as.has_value()) {
    a.Add({host.setpriv, "--reuid=" + std::to_string(host.run_as->uid),
           "--regid=" + std::to_string(host.run_as->gid), "--clear-groups", "--"});
  }
  a.Add({host.bwrap, "--unshare-all"});
  if (req.exec.Network) a.Add({"--share-net"});
  if (req.die_with_parent) a.Add({"--die-with-parent"});
  // A session of its own: no command can push input into the server's terminal.
  a.Add({"--new-session"});
  AddSystem(a, host);

  ScopePlan plan(host, req, &a);
  DV_RETURN_IF_ERROR(plan.Run(req.scope));

  a.Add({"--clearenv", "--setenv", "PATH", kPath, "--setenv", "HOME", kHome, "--setenv", "LANG",
         host.lang});
  for (const auto& [name, value] : req.env) a.Add({"--setenv", name, value});
  std::string dir = rules::CanonicalPath(req.dir);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  a.Add({"--chdir", dir == "/" ? std::string(kHome) : std::string(kHome) + dir, "--"});
  std::vector<std::string> argv = a.Take();
  argv.insert(argv.end(), req.command.begin(), req.command.end());
  return argv;
}

errors::Result<Host> DiscoverHost(std::vector<ServerFile> server_files) {
  Host host;
  host.server_files = std::move(server_files);
  DV_ASSIGN_OR_RETURN(host.bwrap, process::LookPath("bwrap"));
  if (::geteuid() == 0) {
    DV_ASSIGN_OR_RETURN(host.setpriv, process::LookPath("setpriv"));
    Identity nobody;
    if (const struct passwd* pw = ::getpwnam("nobody")) {
      nobody.uid = pw->pw_uid;
      nobody.gid = pw->pw_gid;
    }
    host.run_as = nobody;
  }
  if (const char* lang = std::getenv("LANG"); lang != nullptr && *lang != '\0') {
    host.lang = lang;
  }
  return host;
}

errors::Error Probe(const Host& host) {
  Args a;
  if (host.run_as.has_value()) {
    a.Add({host.setpriv, "--reuid=" + std::to_string(host.run_as->uid),
           "--regid=" + std::to_string(host.run_as->gid), "--clear-groups", "--"});
  }
  a.Add({host.bwrap, "--unshare-all", "--die-with-parent", "--new-session"});
  AddSystem(a, host);
  a.Add({"--clearenv", "--setenv", "PATH", kPath, "--", "true"});
  process::ProcessSpec launch;
  launch.argv = a.Take();
  launch.stdout_mode = process::Stdio::kPipe;
  launch.stderr_mode = process::Stdio::kStdout;
  DV_ASSIGN_OR_RETURN(process::Process proc, process::Process::Start(launch));
  std::string said;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(proc.stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      if (said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  errors::Error err = proc.Wait();
  if (err.ok()) return {};
  std::string_view text = strings::TrimSpace(said);
  return errors::Error::Message(text.empty() ? err.message() : std::string(text));
}

}  // namespace dirvane::sandbox
