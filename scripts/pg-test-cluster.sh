#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the sync server's tests: created in a
# folder, reachable only on a Unix socket inside it, trusting local users.
#   scripts/pg-test-cluster.sh start DIR   prints the connection URL
#   scripts/pg-test-cluster.sh stop DIR    stops it (the caller removes DIR)
# As root the server runs as the "postgres" user, since it refuses to run
# as root. Exit status 77 means PostgreSQL is not installed here.
set -euo pipefail

cmd=${1:?start or stop}
dir=${2:?folder}

bindir=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then bindir=$d; break; fi
done
if [ -z "$bindir" ] && command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then
  bindir=$(dirname "$(command -v initdb)")
fi
if [ -z "$bindir" ]; then
  echo "PostgreSQL's initdb and pg_ctl were not found (Debian package postgresql; scripts/setup.sh installs it)" >&2
  exit 77
fi

as_owner=()
if [ "$(id -u)" = 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "running as root, but there is no postgres user to run the server" >&2; exit 77; }
  as_owner=(runuser -u postgres --)
fi

case $cmd in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown postgres: "$dir"
    "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U shellwick -A trust -E UTF8 --locale=C -N >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    # Durability is of no use to a test cluster; speed is.
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql:///postgres?host=$dir&user=shellwick"
    ;;
  stop)
    [ -d "$dir/data" ] && "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
