#!/usr/bin/env bash
# Installs what building and testing Shellwick needs on Debian 12, skipping
# whatever is already there. Safe to run again and again.
set -euo pipefail

DEBIAN_PACKAGES=(
  g++ cmake ninja-build pkg-config make
  nlohmann-json3-dev libspdlog-dev libboost-dev libgtest-dev
  libssh-dev libssl-dev openssh-server openssh-client libsodium-dev libargon2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsecret-1-dev gnome-keyring dbus-daemon  # dbus-run-session is in dbus-daemon
  xvfb xauth chromium
  clang  # the thread-safety check (make check-threads)
  libsqlite3-dev libcurl4-openssl-dev openssl  # the sync server and client, their tests (test certificates)
  libpq-dev postgresql  # the sync server on PostgreSQL; its tests start a throwaway cluster
  python3  # test fixtures (a filtering SFTP server, socket files) and the benchmarks' file generators
  # full-screen programs the terminal tests run over ssh
  vim less htop nano tmux mc man-db procps vttest
  xdotool x11-apps netpbm  # the native window's terminal test: X keys and clicks, screenshots (xwd, xwdtopnm)
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from outside Debian's packages; only a missing
# command makes us install Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "setup: Node.js 18 or newer is needed, found $(node --version)" >&2
  exit 1
fi
