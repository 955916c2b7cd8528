#!/usr/bin/env bash
# Creates, idempotently, the accounts that whole-program tests run as: the relay service
# account (as the installer makes it) and two test owners with home folders. The second owner
# stands for the owner of a second install, paired with the first one's: each owner's Hello
# store serves one install. Root only.
set -euo pipefail
if ! getent passwd corsanth-relay >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin corsanth-relay
fi
for owner in ct-test-owner ct-test-owner-b; do
  if ! getent passwd "$owner" >/dev/null; then
    useradd --create-home --shell /bin/sh "$owner"
  fi
done
