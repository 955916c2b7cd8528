#!/usr/bin/env bash
# Creates, idempotently, the accounts that whole-program tests run as: the relay service
# account (as the installer makes it) and a test owner with a home folder. Root only.
set -euo pipefail
if ! getent passwd corsanth-relay >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin corsanth-relay
fi
if ! getent passwd ct-test-owner >/dev/null; then
  useradd --create-home --shell /bin/sh ct-test-owner
fi
