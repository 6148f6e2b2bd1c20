#!/bin/sh
# Adds deb-src lines for Debian's own archive (bookworm) unless our list is
# already there, then refreshes apt's index. Callers run it when a source
# package is not found. Needs root or sudo. Safe to run again.
set -eu
list=/etc/apt/sources.list.d/pinprint-deb-src.sources
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ! -f "$list" ]; then
  echo "enabling deb-src for Debian's archive ($list)"
  $SUDO tee "$list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
