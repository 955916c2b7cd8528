#!/usr/bin/env bash
# Installs the MCP client library that tests/e2e/mcp_sdk_test.cpp drives the programs with,
# exactly as package-lock.json pins it, into tests/e2e/mcp-sdk/node_modules. Idempotent: a
# tree installed from the same lock file is left alone, so later runs need no network.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e/mcp-sdk"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-mcp-sdk: node and npm are needed" >&2
  exit 1
fi
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  echo "install-mcp-sdk: Node.js $(node --version) is older than 18" >&2
  exit 1
fi

stamp=node_modules/.ct-installed-lock
if [ -f "$stamp" ] && cmp -s "$stamp" package-lock.json; then
  echo "install-mcp-sdk: the MCP client library is installed"
  exit 0
fi
# No package of the tree has install scripts; --ignore-scripts keeps it that way.
npm ci --no-audit --no-fund --ignore-scripts
cp package-lock.json "$stamp"
echo "install-mcp-sdk: installed the MCP client library"
