#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL cluster: initdb and pg_ctl in a temporary
# folder, reachable only over a Unix socket there, stopped and removed at the end. The
# command finds it in HEARTHKIN_TEST_POSTGRES_URL, and in HEARTHKIN_TEST_POSTGRES_CTL a
# script that stops, starts or restarts it: `ctl stop|start|restart [fast|immediate]`.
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

cat >"$dir/ctl" <<CTL
#!/usr/bin/env bash
set -u
pg_ctl=($(printf '%q ' "${as_owner[@]}") $(printf '%q' "$bindir/pg_ctl") -D $(printf '%q' "$dir/data"))
start() {
  "\${pg_ctl[@]}" -l $(printf '%q' "$dir/server.log") -w -t 60 \\
    -o "-k $dir -c listen_addresses= -c max_connections=200 -c fsync=off" start >/dev/null
}
stop() { "\${pg_ctl[@]}" -m "\${1:-fast}" -w -t 60 stop >/dev/null; }
case "\${1:-}" in
  start) start ;;
  stop) stop "\${2:-fast}" ;;
  restart) stop "\${2:-fast}" && start ;;
  *) echo "usage: ctl stop|start|restart [fast|immediate]" >&2; exit 2 ;;
esac
CTL
chmod 755 "$dir/ctl"

cleanup() {
  "$dir/ctl" stop immediate >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT

if ! "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 \
    >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  exit 1
fi
if ! "$dir/ctl" start; then
  cat "$dir/server.log" >&2
  exit 1
fi
export HEARTHKIN_TEST_POSTGRES_URL="postgresql:///postgres?host=$dir&user=postgres"
export HEARTHKIN_TEST_POSTGRES_CTL="$dir/ctl"
"$@"
