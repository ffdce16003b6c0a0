#!/usr/bin/env bash
# Installs the page tests' browser driver (playwright-core, pinned in package-lock.json) with npm.
# The browser itself is Debian's chromium (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v npm >/dev/null; then
  echo "tests/ui/install.sh: npm not found; the editor page tests need Node.js 18 or later with npm (tools/install-deps.sh installs them)" >&2
  exit 1
fi
npm ci --no-audit --no-fund
