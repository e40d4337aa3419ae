#!/usr/bin/env bash
# Runs a command with a local sync server beside it: starts shellwick-sync on
# a free loopback port with its data under the Shellwick data folder, points
# SHELLWICK_SYNC_URL at it, and stops it when the command ends. An address
# already in SHELLWICK_SYNC_URL is used as is and nothing is started.
#   scripts/with-sync-server.sh SYNC_BINARY COMMAND [ARGS...]
set -euo pipefail

sync_bin=$1
shift
if [ -n "${SHELLWICK_SYNC_URL:-}" ]; then
  exec "$@"
fi

data_dir=${SHELLWICK_DATA_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/shellwick}/sync-server
mkdir -p -m 0700 "$data_dir"
address_file=$(mktemp)
"$sync_bin" --listen 127.0.0.1:0 --data "$data_dir" >"$address_file" 2>>"$data_dir/server.log" &
sync_pid=$!
trap 'kill "$sync_pid" 2>/dev/null; wait "$sync_pid" 2>/dev/null; rm -f "$address_file"' EXIT

# The server's first output line is its address.
for _ in $(seq 1 100); do
  [ -s "$address_file" ] && break
  kill -0 "$sync_pid" 2>/dev/null || { echo "sync server failed to start; see $data_dir/server.log" >&2; exit 1; }
  sleep 0.1
done
SHELLWICK_SYNC_URL=$(head -n1 "$address_file")
export SHELLWICK_SYNC_URL
echo "local sync server at $SHELLWICK_SYNC_URL (codes are written to $data_dir/outbox)"
"$@"
