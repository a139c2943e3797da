// Verification of a login token as the guard does it on every authenticated request: the
// signature check under the settings key and the claims a request needs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "backend/web/auth.h"

namespace {

using dirvane::web::authToken;

// Builds a small user and its claims, then signs them under `key`. Issue time comes from the
// current clock and expiry lies one token lifetime later, so the result can be verified right
// away. A signing failure aborts, as there would be nothing to measure.
std::string IssuedToken(const std::string& key) {
  dirvane::users::User user;
  user.ID = 2;
  user.Locale = "en";
  user.ViewMode = "mosaic";
  user.Perm.Create = true;
  user.Perm.Download = true;
  user.Commands = {"ls", "git"};
  authToken claims;
  claims.User = dirvane::web::UserInfoOf(user);
  claims.Issuer = "Dirvane";
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  claims.IssuedAt = now;
  claims.ExpiresAt = now + dirvane::web::kTokenLifetimeSeconds;
  auto token = dirvane::web::SignToken(claims, key);
  if (!token.ok()) std::abort();
  return *token;
}

void BM_VerifyToken(benchmark::State& state) {
  const std::string key(64, 'k');
  const std::string token = IssuedToken(key);
  // The token and the time are fixed before the loop, so the iterations measure verification
  // without signing or clock reads.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (auto _ : state) {
    auto claims = dirvane::web::VerifyToken(token, key, now);
    if (!claims.ok()) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
  state.SetLabel(std::to_string(token.size()) + "-byte token");
}
BENCHMARK(BM_VerifyToken);

void BM_SignToken(benchmark::State& state) {
  const std::string key(64, 'k');
  // Each iteration runs the whole helper, so the figure includes filling the user and claims and
  // reading the clock.
  for (auto _ : state) benchmark::DoNotOptimize(IssuedToken(key));
}
BENCHMARK(BM_SignToken);

}  // namespace

BENCHMARK_MAIN();
