#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "backend/auth/auther.h"
#include "backend/cmd/commands.h"
#include "backend/cmd/utils.h"
#include "backend/decoder/pool.h"
#include "backend/diskcache/diskcache.h"
#include "backend/fileutils/base_fs.h"
#include "backend/fileutils/protected_paths.h"
#include "backend/fileutils/slashpath.h"
#include "backend/fileutils/sweep.h"
#include "backend/http/server.h"
#include "backend/img/img.h"
#include "backend/log/log.h"
#include "backend/log/rotating_file.h"
#include "backend/recycle/layout.h"
#include "backend/recycle/sweeper.h"
#include "backend/sandbox/sandbox.h"
#include "backend/settings/settings.h"
#include "backend/uploads/spool.h"
#include "backend/users/users.h"
#include "backend/web/routes.h"

namespace dirvane::cmd {
namespace {

// Printed as the footer of the command's help. It names flags and file extensions in prose, so a
// renamed flag has to be changed here too.
constexpr char kRootLongHelp[] =
    R"(Dirvane serves a web file manager over the files below its root directory.

Configuration file: the --config flag names one; otherwise a file named
".dirvane" with one of the extensions json, toml, yaml, yml, properties, props,
prop, hcl, tfvars, dotenv, env or ini is looked up in the working directory,
then in the home directory, then in /etc/dirvane/. Its keys are the long flag
names.

Precedence of values, highest first: command-line flags, environment
variables, the configuration file, the database, the flags' defaults.

Environment variables are DV_ followed by the flag name in capitals, with "."
replaced by "_": DV_DATABASE sets database, DV_PORT sets port.

Quick setup: when the database does not exist yet (or is empty), the server
creates it with default settings, the "json" authentication method (or
"noauth" with --noauth), the server options given to this run, and a first
administrator named by --username whose password is the bcrypt hash given by
--password (make one with "dirvane hash <password>").)";

// Values the serve command reads from the command line only.
struct ServeFlags {
  std::uint32_t socket_perm = 0666;
  std::string cache_dir;
  std::string assets = "frontend/dist";
  int img_processors = 4;
  // How long one preview may take in its decoder worker before the worker is killed.
  std::string preview_timeout = "30s";
  // The preview cache's part in memory, in MiB.
  std::size_t preview_memory = diskcache::FileCache::kHotBytes >> 20;
  // Connection deadlines and cap, for the HTTP server only.
  std::string read_header_timeout = "60s", idle_timeout = "120s", read_timeout = "5m",
              write_timeout = "5m", max_connections = "0";
};

struct RootFlags {
  std::string config, database = "./dirvane.db";
  bool noauth = false;
  std::string username = "admin", password;
  std::uint64_t minimum_password_length = settings::kNewInstallationPasswordLength;
};

// The values behind the flags of one command. Most are read back by flag name through getParamB,
// which also tells whether the value was set; serve reads the nested ServeFlags partly from here
// directly.
struct ServerFlagValues {
  std::string address = "127.0.0.1", log = "stdout", port = "8080", cert, key, root = ".", socket,
              baseurl;
  bool disable_thumbnails = false, disable_preview_resize = false, disable_exec = false,
       disable_type_detection = false;
  ServeFlags serve;
};

// Flag variables live as long as the process: the command-line library writes into them.
ServerFlagValues& ServerValues(const CLI::App& app) {
  // Keyed by the address of the command, so two commands with the same flags do not share values.
  // The options hold references into the entries, and a std::map does not move its entries when
  // others are added; a container that does would leave those references dangling.
  static auto* values = new std::map<const CLI::App*, ServerFlagValues>();
  // The first call for a command creates its entry with the defaults, and later calls find the
  // same one. The App passed here must therefore be the one the flags were added to.
  return (*values)[&app];
}

RootFlags& RootValues() {
  static auto* values = new RootFlags();
  return *values;
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost, then 53 characters of bcrypt's base64.
bool isBcryptHash(std::string_view s) {
  // Compiled once, on first use. The match has to cover the whole text, so a hash is exactly 60
  // characters (4 + 2 + 1 + 53) and one with a trailing newline is refused.
  static const std::regex kHash(R"(\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53})");
  return std::regex_match(s.begin(), s.end(), kHash);
}

std::string generateKey() {
  errors::Result<std::string> key = settings::GenerateKey();
  if (!key.ok()) log::Fatal(key.error().message());
  return *key;
}

// The quick setup's minimum length of account passwords, from the flag, the environment or the
// configuration file. The first administrator's password comes as a hash, which says nothing
// of its length: that one is the administrator's own choice.
std::uint64_t minimumPasswordLength(const Flags& flags) {
  const std::string text = getParamB(flags, "minimum-password-length").first;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    log::Fatal("invalid value \"" + text + "\" for flag --minimum-password-length");
  }
  return n;
}

void quickSetup(const Flags& flags, storage::Storage& store) {
  settings::Settings set;
  set.Key = generateKey();
  set.Signup = false;
  set.CreateUserDir = false;
  set.UserHomeBasePath = "/users";
  set.Trash.Enabled = true;
  set.MinimumPasswordLength = minimumPasswordLength(flags);
  set.Defaults.Scope = ".";
  set.Defaults.Locale = "en";
  set.Defaults.SingleClick = false;
  set.Defaults.Perm = users::Permissions{.Admin = false,
                                         .Execute = true,
                                         .Create = true,
                                         .Rename = true,
                                         .Modify = true,
                                         .Delete = true,
                                         .Share = true,
                                         .Download = true};

  errors::Error err;
  if (getParamB(flags, "noauth").second) {
    set.AuthMethod = std::string(auth::kMethodNone);
    err = store.Auth->Save(auth::NoAuth());
  } else {
    set.AuthMethod = std::string(auth::kMethodJSON);
    err = store.Auth->Save(auth::JSONAuth());
  }
  if (!err.ok()) log::Fatal(err.message());

  if (err = store.Settings->Save(set); !err.ok()) log::Fatal(err.message());

  settings::Server ser;
  ser.BaseURL = getParamB(flags, "baseurl").first;
  ser.Port = getParamB(flags, "port").first;
  ser.Log = getParamB(flags, "log").first;
  ser.TLSKey = getParamB(flags, "key").first;
  ser.TLSCert = getParamB(flags, "cert").first;
  ser.Address = getParamB(flags, "address").first;
  ser.Root = getParamB(flags, "root").first;
  if (err = store.Settings->SaveServer(ser); !err.ok()) log::Fatal(err.message());

  std::string username = getParamB(flags, "username").first;
  std::string password = getParamB(flags, "password").first;
  if (username.empty() || password.empty()) {
    log::Fatal("username and password cannot be empty during quick setup");
  }

  users::User user;
  user.Username = username;
  user.Password = password;
  user.LockPassword = false;
  set.Defaults.Apply(&user);
  user.Perm.Admin = true;
  if (err = store.Users->Save(user); !err.ok()) log::Fatal(err.message());
}

// Starts from the options in the database and replaces those set for this run. A flag's default
// must not count as set: with port 9000 stored and no --port given, the server has to stay on 9000
// and not fall back to 8080.
settings::Server getRunParams(const Flags& flags, storage::Storage& store) {
  errors::Result<settings::Server> stored = store.Settings->GetServer();
  if (!stored.ok()) log::Fatal(stored.error().message());
  settings::Server server = std::move(*stored);

  // Pairs a parameter's name with the field it overrides. A further text option needs a row here,
  // and the name must match its flag exactly.
  const std::pair<std::string_view, std::string settings::Server::*> kOverrides[] = {
      {"root", &settings::Server::Root},    {"baseurl", &settings::Server::BaseURL},
      {"log", &settings::Server::Log},      {"address", &settings::Server::Address},
      {"port", &settings::Server::Port},    {"key", &settings::Server::TLSKey},
      {"cert", &settings::Server::TLSCert}, {"socket", &settings::Server::Socket},
  };
  for (const auto& [key, field] : kOverrides) {
    if (auto [value, set] = getParamB(flags, key); set) server.*field = value;
  }

  // True when this run itself asks for a network address, whatever the database holds.
  bool network = getParamB(flags, "address").second || getParamB(flags, "port").second ||
                 getParamB(flags, "key").second || getParamB(flags, "cert").second;
  if (network && getParamB(flags, "socket").second) {
    log::Fatal("--socket flag cannot be used with --address, --port, --key nor --cert");
  }
  // Any socket still present here came from the database, as the check above has ruled out one
  // given now. It must be cleared because serve looks at the socket first and would ignore the
  // address or port just asked for.
  if (network && !server.Socket.empty()) server.Socket.clear();

  // These four switches are decided anew by each run and replace the stored values: without
  // --disable-exec, EnableExec is true even if the database says otherwise.
  server.EnableThumbnails = !getParamB(flags, "disable-thumbnails").second;
  server.ResizePreview = !getParamB(flags, "disable-preview-resize").second;
  server.TypeDetectionByHeader = !getParamB(flags, "disable-type-detection-by-header").second;
  server.EnableExec = !getParamB(flags, "disable-exec").second;
  return server;
}

// The names of a log file's rotated copies: `prefix`, a stamp of `stamp_size` bytes, `suffix`.
struct LogCopies {
  std::string prefix;
  std::size_t stamp_size = 0;
  std::string suffix;
};

std::optional<LogCopies> rotatedCopies(const std::string& log_file) {
  // A rotated copy carries the time of its rotation in its name; the name of one rotated at
  // the epoch shows where that stamp goes.
  constexpr std::string_view kEpochStamp = "1970-01-01T00-00-00.000";
  std::string sample = log::RotatingFile::BackupName(log_file, {});
  std::size_t at = sample.rfind(kEpochStamp);
  if (at == std::string::npos) return std::nullopt;
  return LogCopies{sample.substr(0, at), kEpochStamp.size(),
                   sample.substr(at + kEpochStamp.size())};
}

// The server's own files that no user may reach, where they lie below the root: the database
// with the files SQLite keeps beside it, the preview cache, and the log file with its rotated
// copies.
std::shared_ptr<const fileutils::ProtectedPaths> serverFiles(const settings::Server& server,
                                                             const std::string& database,
                                                             const std::string& cache_dir) {
  auto set = std::make_shared<fileutils::ProtectedPaths>(server.Root);
  recycle::Protect(set.get(), server.Root);
  uploads::Spool::Protect(set.get(), server.Root);
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    set->AddFile(database + std::string(suffix));
  }
  if (!cache_dir.empty()) set->AddTree(cache_dir);
  const std::string& log_file = server.Log;
  if (!log_file.empty() && log_file != "stdout" && log_file != "stderr") {
    set->AddFile(log_file);
    if (std::optional<LogCopies> copies = rotatedCopies(log_file)) {
      set->AddFamily(copies->prefix, copies->stamp_size, copies->suffix);
    }
  }
  return set;
}

// The command sandbox of the run. It is tried once here: where bubblewrap is missing or cannot
// make its namespaces, commands are off for the whole run (hooks keep running unconfined
// unless the settings ask for the sandbox, and then they fail).
std::shared_ptr<sandbox::Runtime> startSandbox(const settings::Server& server,
                                               const std::string& database,
                                               const std::string& cache_dir) {
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
  };
  std::vector<sandbox::ServerFile> files;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    files.push_back({absolute(database + std::string(suffix)), false});
  }
  if (!cache_dir.empty()) files.push_back({absolute(cache_dir), true});
  const std::string& log_file = server.Log;
  if (!log_file.empty() && log_file != "stdout" && log_file != "stderr") {
    files.push_back({absolute(log_file), false});
    if (std::optional<LogCopies> copies = rotatedCopies(absolute(log_file))) {
      files.push_back({copies->prefix, false, copies->stamp_size, copies->suffix});
    }
  }
  if (!cfgPath.empty()) files.push_back({absolute(cfgPath), false});
  for (const std::string& top : recycle::Tops(server.Root)) {
    files.push_back({absolute(server.Root + recycle::HiddenDir(top)), true});
  }
  files.push_back(
      {absolute(fileutils::slashpath::Join({server.Root, uploads::kSpoolDirName})), true});
  files.push_back({"/etc/dirvane", true});

  auto runtime = std::make_shared<sandbox::Runtime>();
  errors::Result<sandbox::Host> host = sandbox::DiscoverHost(std::move(files));
  errors::Error err = host.ok() ? sandbox::Probe(*host) : host.error();
  if (!err.ok()) {
    log::Print("Commands disabled: the command sandbox (bubblewrap) cannot run here: " +
               err.message());
    return runtime;
  }
  runtime->host = std::move(host).value();
  return runtime;
}

// The connection deadlines and cap, from flags, environment or configuration file.
http::ServerOptions getConnectionLimits(const Flags& flags) {
  http::ServerOptions options;
  // Pairs each timeout flag with the option it fills, so that all are parsed and reported alike.
  const std::pair<std::string_view, std::chrono::milliseconds http::ServerOptions::*> kTimeouts[] =
      {
          {"read-header-timeout", &http::ServerOptions::read_header_timeout},
          {"idle-timeout", &http::ServerOptions::idle_timeout},
          {"read-timeout", &http::ServerOptions::read_timeout},
          {"write-timeout", &http::ServerOptions::write_timeout},
      };
  for (const auto& [key, field] : kTimeouts) {
    errors::Result<std::chrono::milliseconds> d = http::ParseTimeout(getParamB(flags, key).first);
    if (!d.ok()) log::Fatal("--" + std::string(key) + ": " + d.error().message());
    options.*field = *d;
  }
  std::string max = getParamB(flags, "max-connections").first;
  std::size_t n = 0;
  // The parse has to consume the whole text: "10x" stops early and is refused, "-1" is no unsigned
  // number, and a number too large for size_t sets an error code. 0 is accepted and passed on,
  // with the meaning the flag's help gives it.
  auto res = std::from_chars(max.data(), max.data() + max.size(), n);
  if (max.empty() || res.ec != std::errc() || res.ptr != max.data() + max.size()) {
    log::Fatal("--max-connections: invalid number \"" + max + "\"");
  }
  options.max_connections = n;
  return options;
}

// Called once the run's parameters are known, because the destination may come from the database.
// Messages printed before that go to the log's initial destination.
void setupLog(const std::string& destination) {
  if (errors::Error err = log::SetDestination(destination); !err.ok()) log::Fatal(err.message());
}

// Waits for SIGINT or SIGTERM, closes the listener and ends the process at once. The signals
// are blocked in every thread, so only this one receives them.
void cleanupHandler(std::shared_ptr<http::Listener> listener, sigset_t signals) {
  int sig = 0;
  // sigwait returns a non-zero error number when it fails, and sig is then not set, so the wait is
  // repeated.
  while (sigwait(&signals, &sig) != 0) {
  }
  log::Print(std::string("Caught signal ") + (sig == SIGINT ? "interrupt" : "terminated") +
             ": shutting down.");
  listener->Close();
  // _Exit runs no destructors or exit handlers and does not flush stdio, so buffered log output
  // has to be written out here. Skipping them lets the process end while other threads are still
  // serving requests.
  std::fflush(stdout);
  std::_Exit(0);
}

// Removes in the background what writes interrupted by an earlier run left below the root. The
// writes this run begins meanwhile are safe: each holds the lock on its file that the sweep
// respects (fileutils/partial.h).
void sweepPartials(std::string root, fileutils::TimePoint started) {
  // The thread is detached and outlives this call, so it owns its copy of the path. Start-up does
  // not wait for the sweep, which may be long on a large tree.
  std::thread([root = std::move(root), started] {
    fileutils::SweepResult result = fileutils::RemoveStalePartials(root, started);
    // Nothing is logged when there was nothing to remove.
    if (result.removed > 0) {
      log::Print("Removed " + std::to_string(result.removed) +
                 " unfinished file(s) left by interrupted writes");
    }
    if (!result.first_error.ok()) {
      log::Print("Clean-up of unfinished files: " + result.first_error.message());
    }
  }).detach();
}

void serve(const CLI::App& cmd, const std::vector<std::string>&, pythonData& data) {
  const fileutils::TimePoint started = std::chrono::system_clock::now();
  Flags flags(&cmd);
  const ServeFlags& serve_flags = ServerValues(cmd).serve;
  log::Print(cfgFile);
  // A bad value stops the start before anything is written.
  http::ServerOptions limits = getConnectionLimits(flags);

  // Block the stop signals before any thread exists (the image library starts its own), so that
  // every thread inherits the mask and only the signal task receives them. Child processes must
  // reset their mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write beyond the file-size limit then fails as a full disk does, and that one request
  // answers the error, instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  if (!data.hadDB) quickSetup(flags, *data.store);

  if (serve_flags.img_processors < 1) log::Fatal("Image resize workers count could not be < 1");
  auto img_svc = std::make_shared<img::Service>(serve_flags.img_processors);
  // Started before the listener opens, so that no preview waits for a worker to start.
  decoder::PoolOptions decoder_options;
  decoder_options.workers = serve_flags.img_processors;
  auto preview_timeout = http::ParseTimeout(serve_flags.preview_timeout);
  if (!preview_timeout.ok() || preview_timeout->count() <= 0) {
    log::Fatal("--preview-timeout: " + (preview_timeout.ok() ? std::string("must be positive")
                                                             : preview_timeout.error().message()));
  }
  decoder_options.timeout = *preview_timeout;
  std::shared_ptr<decoder::Pool> decoders;
  if (auto started = decoder::Pool::Start(decoder_options); started.ok()) {
    decoders = *started;
  } else {
    // A kernel without the confinement the workers need (seccomp) still serves files: images
    // are then resized in this process, as before there were workers, and nothing else gets a
    // preview. Said once, loudly, so it is not mistaken for the confined pool.
    log::Print("WARNING: the preview decoder workers could not start (" +
               started.error().message() +
               "); images are resized in the server's own process and other files get no "
               "preview");
  }

  std::shared_ptr<diskcache::Interface> file_cache;
  if (!serve_flags.cache_dir.empty()) {
    if (errors::Error err = fileutils::MkdirAllHost(serve_flags.cache_dir, 0700); !err.ok()) {
      log::Fatal("can't make directory " + serve_flags.cache_dir + ": " + err.message());
    }
    file_cache = diskcache::New(fileutils::BasePathFs(serve_flags.cache_dir),
                                serve_flags.preview_memory << 20);
  } else {
    file_cache = diskcache::NewNoOp();
  }

  settings::Server server = getRunParams(flags, *data.store);
  setupLog(server.Log);

  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(server.Root, ec);
  if (ec) log::Fatal(ec.message());
  server.Root = root.lexically_normal().string();
  if (server.Root.size() > 1 && server.Root.back() == '/') server.Root.pop_back();

  errors::Result<std::unique_ptr<http::Listener>> opened =
      !server.Socket.empty() ? http::Listener::ListenUnix(server.Socket, serve_flags.socket_perm)
      : (!server.TLSKey.empty() && !server.TLSCert.empty())
          ? http::Listener::ListenTLS(server.Address, server.Port, server.TLSCert, server.TLSKey)
          : http::Listener::ListenTCP(server.Address, server.Port);
  if (!opened.ok()) log::Fatal(opened.error().message());
  std::shared_ptr<http::Listener> listener = std::move(*opened);
  listener->SetOptions(limits);
  std::thread(cleanupHandler, listener, signals).detach();
  sweepPartials(server.Root, started);

  auto protected_paths =
      serverFiles(server, getParamB(flags, "database").first, serve_flags.cache_dir);
  // Made absolute once, so the log names the very directory that is read.
  std::filesystem::path assets = std::filesystem::absolute(getParamB(flags, "assets").first, ec);
  if (ec) log::Fatal(ec.message());
  std::shared_ptr<sandbox::Runtime> commands;
  if (server.EnableExec) {
    commands = startSandbox(server, getParamB(flags, "database").first, serve_flags.cache_dir);
  }
  recycle::StartSweeper(data.store->Recycle, data.store->Settings, server.Root);
  auto handler =
      web::NewHandler(img_svc, file_cache, data.store, server, assets.lexically_normal().string(),
                      std::move(protected_paths), std::move(commands), decoders);
  if (!handler.ok()) log::Fatal(handler.error().message());

  log::Print("Listening on " + listener->Address());
  errors::Error err = listener->Serve(*handler);
  // A close comes from the signal task, which ends the process itself with status 0.
  if (err.message() == http::kServerClosed) {
    while (true) pause();
  }
  log::Fatal(err.message());
}

}  // namespace

void addServerFlags(CLI::App& app) {
  ServerFlagValues& v = ServerValues(app);
  app.add_option("-a,--address", v.address, "address to listen on")->capture_default_str();
  app.add_option("-l,--log", v.log, "log output")->capture_default_str();
  app.add_option("-p,--port", v.port, "port to listen on")->capture_default_str();
  app.add_option("-t,--cert", v.cert, "tls certificate");
  app.add_option("-k,--key", v.key, "tls key");
  app.add_option("-r,--root", v.root, "root to prepend to relative paths")->capture_default_str();
  app.add_option("--socket", v.socket,
                 "socket to listen to (cannot be used with address, port, cert nor key flags)");
  app.add_option("--socket-perm", v.serve.socket_perm, "unix socket file permissions")
      ->default_str("438");
  app.add_option("-b,--baseurl", v.baseurl, "base url");
  app.add_option("--cache-dir", v.serve.cache_dir, "file cache directory (disabled if empty)");
  app.add_option("--assets", v.serve.assets,
                 "front-end directory: the page template index.html and the static files")
      ->capture_default_str();
  app.add_option("--img-processors", v.serve.img_processors, "image processors count")
      ->capture_default_str();
  app.add_option("--preview-timeout", v.serve.preview_timeout,
                 "longest time one preview may take to decode before its worker is killed")
      ->capture_default_str();
  app.add_option("--preview-memory", v.serve.preview_memory,
                 "MiB of cached previews also kept in memory (0 for none)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 20));
  app.add_flag("--disable-thumbnails", v.disable_thumbnails, "disable image thumbnails");
  app.add_flag("--disable-preview-resize", v.disable_preview_resize,
               "disable resize of image previews");
  app.add_flag("--disable-exec", v.disable_exec, "disables Command Runner feature");
  app.add_flag("--disable-type-detection-by-header", v.disable_type_detection,
               "disables type detection by reading file headers");
}

// Read by the serve command alone and not stored: how long clients may take and how many may
// be connected.
void addConnectionFlags(CLI::App& app) {
  // The same entry that addServerFlags uses for this command, so both may be called for one App in
  // either order.
  ServeFlags& v = ServerValues(app).serve;
  app.add_option("--read-header-timeout", v.read_header_timeout,
                 "longest time from connecting to the end of a request head (0 for none)")
      ->capture_default_str();
  app.add_option("--idle-timeout", v.idle_timeout,
                 "longest time a kept-alive connection may idle between requests (0 for none)")
      ->capture_default_str();
  app.add_option("--read-timeout", v.read_timeout,
                 "longest wait for the next byte of a request body (0 for none)")
      ->capture_default_str();
  app.add_option("--write-timeout", v.write_timeout,
                 "longest wait for a client to take the next byte of an answer (0 for none)")
      ->capture_default_str();
  // Bound to text and not to a number, so that a malformed value is reported by
  // getConnectionLimits in the same way as the timeouts.
  app.add_option("--max-connections", v.max_connections,
                 "most connections open at once (0 for a number fitting the descriptor limit)")
      ->capture_default_str();
}

void AddRootCommand(CLI::App& root, RunTable& runs) {
  RootFlags& v = RootValues();
  root.name("dirvane");
  root.description("A self-hosted web file manager");
  root.footer(kRootLongHelp);
  root.add_option("-c,--config", cfgFile, "config file path")->group(kPersistentFlags);
  root.add_option("-d,--database", v.database, "database path")
      ->capture_default_str()
      ->group(kPersistentFlags);
  root.add_flag("--noauth", v.noauth, "use the noauth auther when using quick setup");
  root.add_option("--username", v.username, "username for the first user when using quick config")
      ->capture_default_str();
  root.add_option("--password", v.password,
                  "hashed password for the first user when using quick config");
  root.add_option("--minimum-password-length", v.minimum_password_length,
                  "characters an account password must have at least, set by quick setup (0: no "
                  "minimum)")
      ->capture_default_str();
  addServerFlags(root);
  addConnectionFlags(root);
  CommandRun run = python(serve, pythonConfig{.allowNoDB = true});
  runs[&root] = [run = std::move(run)](const CLI::App& cmd, const std::vector<std::string>& args) {
    // Checked before the database is made: a plain word stored as the first user's hash would
    // lock everyone out of a new installation.
    if (auto [password, set] = getParamB(Flags(&cmd), "password");
        set && !password.empty() && !isBcryptHash(password)) {
      log::Fatal(
          "--password must be a bcrypt hash, not the password itself: make one with "
          "'dirvane hash <password>' (or 'dirvane hash -' to read it from standard input)");
    }
    run(cmd, args);
  };
}

}  // namespace dirvane::cmd
