#!/usr/bin/env bash
# Compiles the SDK with the starter's TypeScript into OUT and runs the tests
# with Node's own test runner. Exit 77 (skipped) without node or without the
# starter's packages (scripts/setup installs them).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: run.sh OUT}"
tsc="$here/../resources/starter/vite-ts/node_modules/typescript/bin/tsc"
if ! command -v node >/dev/null 2>&1; then echo "node not found: skipped"; exit 77; fi
if [ ! -f "$tsc" ]; then echo "starter packages missing (run scripts/setup): skipped"; exit 77; fi
rm -rf "$out"
mkdir -p "$out/test"
node "$tsc" -p "$here/tsconfig.test.json" --outDir "$out/src"
printf '{"type":"module"}\n' > "$out/package.json"
cp "$here"/test/*.test.mjs "$out/test/"
cd "$out"
node --test test/
