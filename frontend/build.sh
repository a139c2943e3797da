#!/usr/bin/env bash
# Builds frontend/dist when it is missing or older than any of its sources.
# npm's output is shown only when a step fails. FORCE=1 builds regardless.
set -euo pipefail
cd "$(dirname "$0")"
stamp=dist/index.html
sources=(src public index.html package.json package-lock.json vite.config.ts svelte.config.js tsconfig.json)
if [ "${FORCE:-}" != 1 ] && [ -f "$stamp" ] && [ -f node_modules/.package-lock.json ] &&
   [ -z "$(find "${sources[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "frontend: '$*' failed" >&2
    exit 1
  fi
}
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  run npm ci --no-audit --no-fund --loglevel=error
fi
run npx vite build --logLevel error
