/*
 * Tests how a request's rules, permissions and environment become a bubblewrap command line, and
 * what commands then see when that line is run. The tests on ScopeTest build a small file tree and
 * a made-up Host, call BuildArgs and compare the argument list, so they start no sandbox. ScopeOps
 * cuts the scope's mounts out of that list and shortens the paths, which lets the tables state the
 * expected mounts exactly and in order. RunTest reuses the same tree but swaps in the host found
 * on the machine, and skips its tests where no sandbox can start.
 */
#include "backend/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/process/process.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::sandbox {
namespace {

using Ops = std::vector<std::string>;

// The path is matched as plain text from the start of the scope, so "/private" also begins
// "/privateer", while "/private/" does not.
rules::Rule Prefix(std::string path, bool allow) {
  rules::Rule r;
  r.Allow = allow;
  r.Path = std::move(path);
  return r;
}

// Path stays at its default here; Regex marks the rule as one to be tested by its expression.
rules::Rule Expression(std::string raw, bool allow) {
  rules::Rule r;
  r.Regex = true;
  r.Allow = allow;
  r.Regexp = rules::Regexp(std::move(raw));
  return r;
}

// Sets the full group of flags for which the scope is expected to be bound writable. A part of the
// group, such as Create and Modify alone, still gives a read-only bind.
users::Permissions AllWrites() {
  users::Permissions p;
  p.Execute = p.Create = p.Rename = p.Modify = p.Delete = true;
  return p;
}

// A scope with names that share prefixes, as prefix rules meet them.
class ScopeTest : public ::testing::Test {
 protected:
  // Three names start with "private" and differ in what follows, which separates a rule with a
  // closing slash from one without. The link holds the relative text "a.txt", and the tables
  // expect that text back unchanged. The bwrap path is only copied into the arguments by the tests
  // that build without running.
  void SetUp() override {
    tree_.Write("public/a.txt", "a");
    tree_.Write("private/secret.txt", "s");
    tree_.Write("private/open/ok.txt", "ok");
    tree_.Write("privateer/x.txt", "x");
    tree_.Write("private.txt", "p");
    tree_.Write("notes.txt", "n");
    tree_.Write("docs/keep.txt", "k");
    tree_.Symlink("a.txt", "public/ln");
    host_.bwrap = "/usr/bin/bwrap";
  }

  // The mounts of the scope, from the one at the home path to the environment, one operation
  // per string, with the scope's host path as "S" and the home path as "~".
  Ops ScopeOps(const std::vector<std::string>& argv) {
    // The replacement turns a path such as tree_.path() + "/docs" into "S/docs" and one below
    // kHome into "~/docs", so the expected lists do not depend on where the temporary tree lies.
    // Other strings, such as /dev/null or a link's text, pass through as they are.
    auto show = [&](std::string s) {
      if (s.starts_with(tree_.path())) s = "S" + s.substr(tree_.path().size());
      if (s.starts_with(kHome)) s = "~" + s.substr(kHome.size());
      return s;
    };
    Ops ops;
    // The first argument equal to the home path is the destination of the scope's own mount. The
    // value of HOME is the same string but comes after --clearenv, so it is not the one found.
    auto it =
        std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a == kHome; });
    // Back to the operation whose destination is the home path.
    if (it == argv.end()) return {"no home"};
    // Steps back to the operation's name: one place for "--tmpfs ~", two for "--bind S ~", where
    // the source stands between them.
    it -= (*(it - 1) == "--tmpfs") ? 1 : 2;
    while (it != argv.end() && *it != "--clearenv") {
      const std::string op = it->substr(2);
      // The walk relies on this table of argument counts. An operation with two arguments that is
      // not named here would be read as having one, and the rest of the list would then be cut in
      // the wrong places.
      const int arity = (op == "bind" || op == "ro-bind" || op == "symlink") ? 2 : 1;
      std::string line = op;
      for (int i = 1; i <= arity; ++i) line += " " + show(*(it + i));
      ops.push_back(line);
      it += arity + 1;
    }
    return ops;
  }

  // With the default permissions the scope is expected to be read-only. The command only fills the
  // request; RunTest::Run puts its own in its place.
  Request Req(std::vector<rules::Rule> global, std::vector<rules::Rule> user,
              users::Permissions perm = {}) {
    Request r;
    r.scope = tree_.path();
    r.perm = perm;
    r.global_rules = std::move(global);
    r.user_rules = std::move(user);
    r.command = {"ls"};
    return r;
  }

  testutil::TempTree tree_;
  Host host_;
};

TEST_F(ScopeTest, MountsFollowPermissionsAndRules) {
  // A hidden folder becomes an empty tmpfs that is then made read-only. The two steps are kept
  // apart because mounts opened again below the folder must come between them, while their mount
  // points can still be created.
  const std::string kMaskPrivate[] = {"tmpfs ~/private", "remount-ro ~/private"};
  struct Case {
    std::string name;
    std::vector<rules::Rule> global, user;
    users::Permissions perm;
    Ops want;
  };
  users::Permissions create_modify;
  create_modify.Create = create_modify.Modify = true;
  // Global rules come before user rules and the last match decides. With "/private/" denied
  // globally and "/private/open" allowed by the user, the folder is masked and "open" is bound
  // back into it. With the same two rules in the other order nothing is bound back. A hidden file
  // is covered by /dev/null instead of a tmpfs, since a file needs a file mounted over it. An
  // opened link is made anew from its text, and the file it names is not opened along with it.
  const Case kCases[] = {
      {"no rules, every write permission", {}, {}, AllWrites(), {"bind S ~"}},
      {"no rules, no write permission", {}, {}, {}, {"ro-bind S ~"}},
      {"create and modify alone do not open a writable scope",
       {},
       {},
       create_modify,
       {"ro-bind S ~"}},
      {"a prefix rule hides every name it begins",
       {},
       {Prefix("/private", false)},
       {},
       {"ro-bind S ~", kMaskPrivate[0], kMaskPrivate[1], "ro-bind /dev/null ~/private.txt",
        "tmpfs ~/privateer", "remount-ro ~/privateer"}},
      {"a rule ending in a slash hides the content only",
       {},
       {Prefix("/private/", false)},
       AllWrites(),
       {"bind S ~", kMaskPrivate[0], kMaskPrivate[1]}},
      {"a user rule opens again below a global denial",
       {Prefix("/private/", false)},
       {Prefix("/private/open", true)},
       AllWrites(),
       {"bind S ~", kMaskPrivate[0], "bind S/private/open ~/private/open", kMaskPrivate[1]}},
      {"a later denial wins over an earlier opening",
       {},
       {Prefix("/private/open", true), Prefix("/private/", false)},
       {},
       {"ro-bind S ~", kMaskPrivate[0], kMaskPrivate[1]}},
      {"a file below a denial opened by name",
       {Prefix("/private/", false)},
       {Prefix("/private/open/ok.txt", true)},
       {},
       {"ro-bind S ~", kMaskPrivate[0], "ro-bind S/private/open/ok.txt ~/private/open/ok.txt",
        kMaskPrivate[1]}},
      {"everything denied but one folder",
       {Prefix("/", false)},
       {Prefix("/public", true)},
       {},
       {"tmpfs ~", "ro-bind S/public ~/public", "remount-ro ~"}},
      {"a link opened below a denial keeps its text; a denied one is left as it is",
       {Prefix("/", false)},
       {Prefix("/public/ln", true)},
       {},
       {"tmpfs ~", "symlink a.txt ~/public/ln", "remount-ro ~"}},
      {"a denied link in a shown folder", {}, {Prefix("/public/ln", false)}, {}, {"ro-bind S ~"}},
      {"a rule for a name that is not there changes nothing",
       {},
       {Prefix("/nothing/here", false)},
       {},
       {"ro-bind S ~"}},
      {"an allowing expression is left out: it can only show more",
       {Prefix("/private/", false)},
       {Expression("ok\\.txt$", true)},
       {},
       {"ro-bind S ~", kMaskPrivate[0], kMaskPrivate[1]}},
  };
  // The lists are compared whole, so a mount too many or a change of order fails a case just as a
  // missing mount does.
  for (const Case& c : kCases) {
    errors::Result<std::vector<std::string>> argv = BuildArgs(host_, Req(c.global, c.user, c.perm));
    ASSERT_TRUE(argv.ok()) << c.name << ": " << argv.error().message();
    EXPECT_EQ(ScopeOps(*argv), c.want) << c.name;
  }
}

// A mount list is built from paths, so a denying expression is refused unless the request accepts
// such rules. Both the global and the user list are tried, as either one alone must cause the
// refusal.
TEST_F(ScopeTest, ExpressionDenialsAreRefusedUnlessAccepted) {
  for (bool global : {true, false}) {
    std::vector<rules::Rule> rules = {Expression("secret", false)};
    Request req = global ? Req(rules, {}) : Req({}, rules);
    errors::Result<std::vector<std::string>> refused = BuildArgs(host_, req);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(errors::IsPermissionDenied(refused.error()));
    EXPECT_EQ(refused.error().message(), kRegexpRulesRefused);

    req.exec.AllowRegexpRules = true;
    errors::Result<std::vector<std::string>> accepted = BuildArgs(host_, req);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    // Once accepted, the expression adds no mount: the list equals that of a scope without rules,
    // although "secret" occurs in private/secret.txt.
    EXPECT_EQ(ScopeOps(*accepted), Ops{"ro-bind S ~"});
  }
  // A rule that can never be tested refuses every path in the web; here it refuses the
  // terminal, whatever the setting.
  for (bool allow : {true, false}) {
    // The parentheses do not balance, so the text is no valid expression by itself, though it
    // would become one if wrapped in another pair. The allowing form is refused as well as the
    // denying one.
    Request broken = Req({}, {Expression("a)|(b", allow)});
    broken.exec.AllowRegexpRules = true;
    errors::Result<std::vector<std::string>> refused = BuildArgs(host_, broken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kBrokenRulesRefused);
  }
  // Only a rule that is both an expression and a denial counts. An allowing expression beside a
  // denying prefix gives false, and a denying expression is found even behind another rule.
  EXPECT_FALSE(HasRegexpDeny({Expression("x", true)}, {Prefix("/x", false)}));
  EXPECT_TRUE(HasRegexpDeny({}, {Prefix("/x", true), Expression("x", false)}));
}

// The server's own files are masked without any rule asking for it: the requests here carry none.
TEST_F(ScopeTest, ServerFilesAreMaskedInTheScope) {
  struct Case {
    std::string name;
    std::vector<ServerFile> files;
    Ops want;
  };
  // A file is covered by /dev/null and a tree by an empty read-only tmpfs. In the rotated log case
  // the number is the count of characters between the given start and the ending: "n" + "otes" +
  // ".txt" has 4 and "note" + "s" + ".txt" has 1. Both entries thus name notes.txt, which must
  // still be masked just once. Paths that are missing or lie outside the scope add nothing.
  const Case kCases[] = {
      {"a database file",
       {{tree_ / "notes.txt", false}},
       {"ro-bind S ~", "ro-bind /dev/null ~/notes.txt"}},
      {"a cache tree",
       {{tree_ / "docs", true}},
       {"ro-bind S ~", "tmpfs ~/docs", "remount-ro ~/docs"}},
      {"one that is not there", {{tree_ / "gone.db", false}}, {"ro-bind S ~"}},
      {"the stamped copies of a rotated log",
       {{tree_ / "n", false, 4, ".txt"}, {tree_ / "note", false, 1, ".txt"}},
       {"ro-bind S ~", "ro-bind /dev/null ~/notes.txt"}},
      {"outside the scope", {{"/var/lib/elsewhere.db", false}}, {"ro-bind S ~"}},
      {"a tree holding the whole scope", {{tree_.path(), true}}, {"tmpfs ~", "remount-ro ~"}},
  };
  for (const Case& c : kCases) {
    // Replaces the list of the case before, so masks do not add up from one case to the next.
    host_.server_files = c.files;
    errors::Result<std::vector<std::string>> argv = BuildArgs(host_, Req({}, {}));
    ASSERT_TRUE(argv.ok()) << c.name << ": " << argv.error().message();
    EXPECT_EQ(ScopeOps(*argv), c.want) << c.name;
  }
}

TEST_F(ScopeTest, NamespacesEnvironmentAndIdentity) {
  Request req = Req({}, {});
  // The directory is cleaned before it is put below the home path: "/docs/../public/" must come
  // out as "/home/dirvane/public" in the --chdir argument.
  req.dir = "/docs/../public/";
  req.env = {{"FILE", "/home/dirvane/public/a.txt"}};
  // The command has a "--" of its own, which must survive behind the one that ends bwrap's
  // options.
  req.command = {"echo", "--", "x"};
  host_.setpriv = "/usr/bin/setpriv";
  host_.run_as = Identity{65534, 65534};
  host_.lang = "de_DE.UTF-8";
  errors::Result<std::vector<std::string>> argv = BuildArgs(host_, req);
  ASSERT_TRUE(argv.ok()) << argv.error().message();
  // With an identity set, setpriv comes first and starts bwrap, so the user, group and
  // supplementary groups are changed before the sandbox is made.
  const std::vector<std::string> head(argv->begin(), argv->begin() + 7);
  EXPECT_EQ(head,
            (std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "--", "/usr/bin/bwrap", "--unshare-all"}));
  // Looks for the strings side by side and in this order. It holds argv by reference, so after the
  // second BuildArgs below it searches the new list.
  auto has = [&](std::initializer_list<std::string> seq) {
    return std::search(argv->begin(), argv->end(), seq.begin(), seq.end()) != argv->end();
  };
  EXPECT_FALSE(has({"--share-net"}));
  EXPECT_TRUE(has({"--die-with-parent"}));
  EXPECT_TRUE(has({"--new-session"}));
  EXPECT_TRUE(has({"--ro-bind", "/usr", "/usr"}));
  EXPECT_TRUE(has({"--ro-bind", "/etc", "/etc"}));
  EXPECT_TRUE(has({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"}));
  // One unbroken run from --clearenv to the command's last word shows that no other variable is
  // set in between and that the request's variables follow the fixed ones.
  EXPECT_TRUE(has({"--clearenv", "--setenv", "PATH", std::string(kPath), "--setenv", "HOME",
                   std::string(kHome), "--setenv", "LANG", "de_DE.UTF-8", "--setenv", "FILE",
                   "/home/dirvane/public/a.txt", "--chdir", "/home/dirvane/public", "--", "echo",
                   "--", "x"}));
  if (access("/etc/shadow", F_OK) == 0) {
    EXPECT_TRUE(has({"--ro-bind", "/dev/null", "/etc/shadow"}));
  }
  // The host's own paths appear nowhere but as sources of binds.
  EXPECT_EQ(std::count(argv->begin(), argv->end(), tree_.path()), 1);

  // The second build turns the options round. Clearing run_as alone must drop the setpriv prefix,
  // even though host_.setpriv is still set.
  req.exec.Network = true;
  req.die_with_parent = false;
  host_.run_as.reset();
  argv = BuildArgs(host_, req);
  ASSERT_TRUE(argv.ok());
  EXPECT_EQ(argv->front(), "/usr/bin/bwrap");
  EXPECT_TRUE(has({"--unshare-all", "--share-net"}));
  EXPECT_FALSE(has({"--die-with-parent"}));
}

// A path that is not in the scope gives an empty string. "/srv/uu/a" starts with the text "/srv/u"
// but is a different folder, so the match has to end at a path element. The root scope is the
// special case where the scope itself already ends in the slash: "/etc/x" must keep exactly one
// between home and "etc".
TEST(InsidePathTest, Table) {
  struct Case {
    std::string scope, host, want;
  };
  const Case kCases[] = {
      {"/srv/u", "/srv/u", "/home/dirvane"}, {"/srv/u", "/srv/u/a/b.txt", "/home/dirvane/a/b.txt"},
      {"/srv/u", "/srv/uu/a", ""},           {"/srv/u", "/srv", ""},
      {"/", "/", "/home/dirvane"},           {"/", "/etc/x", "/home/dirvane/etc/x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(InsidePath(c.scope, c.host), c.want) << c.scope << " " << c.host;
  }
}

// The first half needs no bubblewrap: /bin/false stands for a program that starts and fails, and
// its exit status must reach the message. A program that does not exist must be an error too.
TEST(ProbeTest, TellsWhyTheSandboxCannotStart) {
  Host broken;
  broken.bwrap = "/bin/false";
  errors::Error err = Probe(broken);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "exit status 1");
  broken.bwrap = "/nonexistent/bwrap";
  EXPECT_FALSE(Probe(broken).ok());

  errors::Result<Host> found = DiscoverHost({});
  // The checks above have already run by now, so a machine without bubblewrap still tests them.
  if (!found.ok()) GTEST_SKIP() << found.error().message();
  EXPECT_TRUE(Probe(*found).ok()) << Probe(*found).message();
}

// The sandbox as it runs: real bubblewrap over a real tree.
class RunTest : public ScopeTest {
 protected:
  // The base set-up must run first, since it makes the tree and also sets the made-up bwrap path
  // that the discovered host then replaces. A skip raised here keeps the test's body from running.
  void SetUp() override {
    ScopeTest::SetUp();
    errors::Result<Host> found = DiscoverHost({});
    if (!found.ok()) GTEST_SKIP() << found.error().message();
    host_ = *found;
    if (errors::Error err = Probe(host_); !err.ok()) GTEST_SKIP() << err.message();
    // The unprivileged user the sandbox runs as must be able to reach the tree.
    ::chmod(tree_.path().c_str(), 0755);
  }

  // Standard output and the exit status of `command` in the sandbox of `req`.
  std::pair<std::string, int> Run(Request req, std::vector<std::string> command) {
    // The request was taken by value, so a test can use one request for several commands.
    req.command = std::move(command);
    errors::Result<std::vector<std::string>> argv = BuildArgs(host_, req);
    // A status of -1 marks a command that was never started, with the reason in place of its
    // output.
    if (!argv.ok()) return {argv.error().message(), -1};
    process::ProcessSpec launch;
    launch.argv = *argv;
    launch.stdout_mode = process::Stdio::kPipe;
    launch.stderr_mode = process::Stdio::kNull;
    errors::Result<process::Process> started = process::Process::Start(launch);
    if (!started.ok()) return {started.error().message(), -1};
    std::string out;
    char buf[4096];
    // The pipe is read to its end before Wait. A command with more output than the pipe holds
    // would otherwise block on writing while this side waits for its exit.
    ssize_t n;
    while ((n = ::read(started->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    int code = -1;
    (void)started->Wait(&code);
    return {out, code};
  }
};

TEST_F(RunTest, DeniedFilesAreNotThereAndOthersAre) {
  // The denial of "/private" reaches the folder, private.txt and privateer, and the later rule
  // opens one folder again. The checks below take each of these in turn.
  Request req = Req({}, {Prefix("/private", false), Prefix("/private/open", true)});
  EXPECT_EQ(Run(req, {"cat", "public/a.txt"}), std::make_pair(std::string("a"), 0));
  EXPECT_EQ(Run(req, {"cat", "private/open/ok.txt"}), std::make_pair(std::string("ok"), 0));
  EXPECT_NE(Run(req, {"cat", "private/secret.txt"}).second, 0);
  // The listing shows the mount point of the opened folder and nothing else, so even the name
  // secret.txt is gone.
  EXPECT_EQ(Run(req, {"ls", "private"}), std::make_pair(std::string("open\n"), 0));
  // The mask of a file is the null device, which a sandbox's mounts do not open.
  std::pair<std::string, int> masked = Run(req, {"cat", "private.txt"});
  EXPECT_EQ(masked.first, "");
  EXPECT_NE(masked.second, 0);
  // A hidden folder can still be listed; it is simply empty.
  EXPECT_EQ(Run(req, {"ls", "privateer"}), std::make_pair(std::string(""), 0));
  EXPECT_NE(Run(req, {"cat", "/etc/shadow"}).second, 0);
}

TEST_F(RunTest, WritesNeedEveryWritePermission) {
  ::chmod(tree_.path().c_str(), 0777);
  // The tree is open to everyone at this point, so a failed touch comes from the read-only mount
  // and not from the file's mode. Each result is checked twice: by the command's status and by
  // looking for the file from outside the sandbox.
  Request ro = Req({}, {});
  EXPECT_NE(Run(ro, {"touch", "made-ro"}).second, 0);
  EXPECT_NE(access((tree_ / "made-ro").c_str(), F_OK), 0);
  Request rw = Req({}, {}, AllWrites());
  EXPECT_EQ(Run(rw, {"touch", "made-rw"}).second, 0);
  EXPECT_EQ(access((tree_ / "made-rw").c_str(), F_OK), 0);
  // Outside the scope nothing is written, whatever the permissions.
  EXPECT_NE(Run(rw, {"touch", "/usr/made"}).second, 0);
  EXPECT_NE(Run(rw, {"touch", "/etc/made"}).second, 0);
}

// Variables of the test's own process must not leak in; only the fixed ones, the request's and PWD
// may appear.
TEST_F(RunTest, CleanEnvironmentAndUnprivilegedUser) {
  Request req = Req({}, {});
  req.env = {{"TRIGGER", "after_save"}};
  auto [env, code] = Run(req, {"env"});
  ASSERT_EQ(code, 0);
  std::vector<std::string> names;
  // Takes the name before "=" from each line. When the last line has no newline, find gives npos,
  // substr stops at the end of the text and the loop ends.
  for (std::size_t at = 0; at < env.size();) {
    std::size_t nl = env.find('\n', at);
    std::string line = env.substr(at, nl - at);
    names.push_back(line.substr(0, line.find('=')));
    at = nl == std::string::npos ? env.size() : nl + 1;
  }
  // The order in which env prints is not part of the check.
  std::sort(names.begin(), names.end());
  // PWD is not among the --setenv arguments; bwrap sets it when it changes directory.
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LANG", "PATH", "PWD", "TRIGGER"}));
  auto [uid, uid_code] = Run(req, {"id", "-u"});
  EXPECT_EQ(uid_code, 0);
  // Run as root, the test expects the sandbox to have changed to user 65534; otherwise the user
  // stays the one that runs the test.
  EXPECT_EQ(uid, std::to_string(::geteuid() == 0 ? 65534 : ::geteuid()) + "\n");
}

}  // namespace
}  // namespace dirvane::sandbox
