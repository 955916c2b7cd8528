#!/usr/bin/env bash
# Installs the Debian packages that building and testing Corsanth needs.
# Idempotent: a second run finds everything present and installs nothing.
set -euo pipefail

packages=(
  cmake g++ make ninja-build ccache pkg-config mold lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev curl libnghttp2-dev
  libargon2-dev nlohmann-json3-dev libtomlplusplus-dev libre2-dev libidn2-dev
  libsqlite3-dev libqrencode-dev libsystemd-dev libacl1-dev acl libicu-dev
  systemd ca-certificates
  python3 python3-requests
  yad libgtk-3-dev
  xvfb xdotool
  dbus-daemon  # a bus of the tests' own, where a whole-program test plays logind's part
  openbox  # a window manager, to try the dialogs and the first run on Xvfb by hand
  libtss2-dev swtpm swtpm-tools
)

# The official MCP client library drives the real programs in one whole-program test. A
# machine whose Node.js comes from elsewhere keeps it (Debian's nodejs would conflict with
# such an npm), so the commands are tested, not the package names.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

bash "$(dirname "$0")/install-mcp-sdk.sh"
