#!/usr/bin/env bash
# Builds frontend/dist unless it is the build of the sources as they are now. The sources'
# contents decide, not their times: a checkout or a copy that keeps older times, a deleted
# source, a build that failed half-way or a dist changed by hand all build again. The stamp of
# the last build (the hash of its sources and of what it wrote) lives in node_modules, beside
# the packages it was built with, so a fresh install builds again too.
# npm's output is shown only when a step fails. FORCE=1 builds regardless.
set -euo pipefail
cd "$(dirname "$0")"
# One build at a time in this tree (the tests' fixture and `make run` may meet).
exec 9<build.sh
flock 9
sources=(src public index.html package.json package-lock.json vite.config.ts svelte.config.js tsconfig.json)
stamp=node_modules/.dirvane-dist.sha256
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "frontend: '$*' failed" >&2
    exit 1
  fi
}
# Each file's path and content hash, in a fixed order, then the hash of that list.
tree_hash() {
  find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum | sha256sum | cut -d' ' -f1
}
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  run npm ci --no-audit --no-fund --loglevel=error
fi
want="$(tree_hash "${sources[@]}" node_modules/.package-lock.json)"
if [ "${FORCE:-}" != 1 ] && [ -f "$stamp" ] && [ -f dist/index.html ] &&
   [ "$(cat "$stamp")" = "$want $(tree_hash dist)" ]; then
  exit 0
fi
rm -f "$stamp"
run npx vite build --logLevel error
# The hash taken before the build: a source edited while it ran makes the next call build again.
echo "$want $(tree_hash dist)" >"$stamp"
