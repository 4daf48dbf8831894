#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster: initdb and pg_ctl in a temporary
# folder, reachable only over a Unix socket there, stopped and removed at the end. The
# command finds it in HEARTHKIN_TEST_POSTGRES_URL.
set -uo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
  echo "with_postgres: PostgreSQL server binaries not found (Debian package postgresql)" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/hearthkin-pg.XXXXXX)
as_owner=()
# The server refuses to run as root; it then runs as the postgres system user.
if [[ $(id -u) -eq 0 ]]; then
  chown postgres "$dir"
  as_owner=(runuser -u postgres --)
fi
stop() {
  "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1
  rm -rf "$dir"
}
trap stop EXIT

if ! "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 \
    >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  exit 1
fi
if ! "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses= -c max_connections=200 -c fsync=off" start >/dev/null; then
  cat "$dir/server.log" >&2
  exit 1
fi
export HEARTHKIN_TEST_POSTGRES_URL="postgresql:///postgres?host=$dir&user=postgres"
"$@"
