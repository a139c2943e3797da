// Raw bytes through the whole server: the route table with a real store in a temporary
// directory, served on a Unix socket, one connection per input. "@A@" in an input stands for
// a valid token of the administrator and "@U@" for one of a user who is not, so inputs reach
// past the guards into the handlers. Whatever arrives, the server answers in HTTP or closes,
// and stays up for the next input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backend/auth/auther.h"
#include "backend/share/share.h"
#include "backend/storage/kvstore/kvstore.h"
#include "backend/users/users.h"
#include "backend/web/routes.h"
#include "backend/web/token.h"
#include "fuzz_check.h"
#include "loopback.h"
#include "quiet_log.h"

namespace {

namespace fs = std::filesystem;
using namespace dirvane;

// What the one-time setup hands to each input: the socket to connect to and the two tokens that
// replace the markers. It is allocated once and not freed, as the serving thread runs until the
// process exits.
struct Server {
  std::string socket;
  std::string admin_token;
  std::string user_token;
};

// Null until Start has finished, which is how the entry point knows whether setup has run.
Server* server = nullptr;

// Saves before returning the record, because Start reads ID from it for the share link and nothing
// here sets one.
users::User AddUser(storage::Storage& store, const std::string& name, bool admin) {
  users::User u;
  u.Username = name;
  auto hash = users::HashPwd(name + "-password");
  FUZZ_CHECK(hash.ok());
  u.Password = *hash;
  u.Scope = admin ? "/" : "/home";
  u.Perm = {.Admin = admin,
            .Execute = false,
            .Create = true,
            .Rename = true,
            .Modify = true,
            .Delete = true,
            .Share = true,
            .Download = true};
  FUZZ_CHECK(store.Users->Save(u).ok());
  return u;
}

// `key` has to be the Key saved in the settings, or the signature will not match the one the
// server expects.
std::string TokenFor(const users::User& u, const std::string& key) {
  web::authToken claims;
  claims.User = web::UserInfoOf(u);
  claims.Issuer = std::string(web::kIssuer);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  claims.IssuedAt = now;
  // Tokens are made once and not renewed, so their life of a year has to outlast the longest run.
  claims.ExpiresAt = now + 365LL * 24 * 3600;
  auto token = web::SignToken(claims, key);
  FUZZ_CHECK(token.ok());
  return *token;
}

void Start() {
  fuzz::QuietLog();
  const fs::path dir = fuzz::MakeTempDir("server");
  const fs::path root = dir / "root";
  for (const char* d : {"docs", "docs/sub", "docs-private", "home", "home/inner", "img"}) {
    fs::create_directories(root / d);
  }
  for (const char* f : {"docs/a.txt", "docs/sub/b.md", "docs-private/secret.txt", "home/notes.txt",
                        "home/inner/c.txt", ".hidden"}) {
    std::ofstream(root / f) << "content of " << f << "\n";
  }
  // The target resolves from the link's own directory, so home/escape leads to root/docs-private,
  // outside the plain user's "/home" scope.
  fs::create_symlink("../docs-private", root / "home/escape");
  fs::create_directories(dir / "assets/static");
  std::ofstream(dir / "assets/index.html") << "<title>[{[ .Name ]}]</title>[{[ .Json ]}]";
  std::ofstream(dir / "assets/static/app.js") << "console.log(1)";
  std::ofstream(dir / "assets/static/style.css") << "body{}";
  std::ofstream(dir / "assets/style.css") << "body{}";

  auto db = storage::kvstore::Open((dir / "dirvane.db").string());
  FUZZ_CHECK(db.ok());
  auto opened = storage::kvstore::NewStorage(*db);
  FUZZ_CHECK(opened.ok());
  auto store = std::make_shared<storage::Storage>(std::move(opened).value());

  settings::Settings s;
  s.Key = std::string(64, 'k');
  s.AuthMethod = "json";
  s.Defaults.Scope = ".";
  s.Defaults.Perm.Download = true;
  // Path rules match by prefix: this one covers "/docs-private/secret.txt" but not "/docs/a.txt",
  // whereas "/docs" would cover both.
  s.Rules = {rules::Rule{.Regex = false, .Allow = false, .Path = "/docs-private", .Regexp = {}}};
  FUZZ_CHECK(store->Settings->Save(s).ok());
  FUZZ_CHECK(store->Auth->Save(auth::JSONAuth()).ok());
  const users::User admin = AddUser(*store, "admin", true);
  const users::User user = AddUser(*store, "user", false);
  share::Link link;
  // A fixed hash, so that an input can name the share.
  link.Hash = "fuzzhash";
  link.Path = "/docs";
  link.UserID = admin.ID;
  FUZZ_CHECK(store->Share->Save(link).ok());

  settings::Server options;
  options.Root = root.string();
  options.EnableExec = false;
  auto handler = web::NewHandler(nullptr, nullptr, store, options, (dir / "assets").string());
  FUZZ_CHECK(handler.ok());
  http::ServerOptions server_options;
  // These limits stay below the 20 seconds Exchange waits by default, so an unfinished request is
  // ended by the server before it counts as a hang.
  server_options.read_header_timeout = std::chrono::seconds(5);
  server_options.read_timeout = std::chrono::seconds(5);
  server_options.write_timeout = std::chrono::seconds(5);
  // The lambda holds its own copy of `h`, since `handler` is gone once Start returns while
  // requests still arrive.
  server = new Server{
      fuzz::ServeUnix(
          dir.string(), [h = *handler](http::ResponseWriter& w, http::Request& r) { (*h)(w, r); },
          server_options),
      TokenFor(admin, s.Key), TokenFor(user, s.Key)};
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again: "a@A@@A@" with "xy" becomes "axy@A@", then "axyxy". `from` must not be empty, or the loop
// would not end.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (std::size_t at = s->find(from); at != std::string::npos;
       at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (server == nullptr) Start();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The order matters where markers overlap: in "@A@U@" the first call takes "@A@", and the "U@"
  // left over is no marker.
  ReplaceAll(&bytes, "@A@", server->admin_token);
  ReplaceAll(&bytes, "@U@", server->user_token);
  // Nothing is reset between inputs, so files or records changed by one are seen by the next, and
  // a finding may depend on earlier inputs.
  const std::string answer = fuzz::Exchange(server->socket, bytes);
  // An empty answer passes, as the server may close without replying; otherwise just the start is
  // checked, whatever the status.
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0);
  return 0;
}
