#!/usr/bin/env bash
# The front-end's own checks: types (strict, components included) and unit tests.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output machine >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
npx vitest run --reporter=dot
