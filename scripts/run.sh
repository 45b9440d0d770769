#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds Brivana and starts it.
#
# When the build's default support server is on this machine (an http address on loopback, as a
# build made from this tree has unless told otherwise), the reference support server is started
# there first, with its data under the user's data folder and a technician account for the
# console. Stopping Brivana stops that server.
#
#   scripts/run.sh                  build, start the server if needed, start Brivana
#   scripts/run.sh --new-password   also give the console account a new random password
#
# Environment (optional): BRIVANA_BUILD_DIR (default build), BRIVANA_SKIP_SETUP=1 (use the build
# as it is), BRIVANA_TECH_USER (default tecnico), XDG_DATA_HOME.
set -euo pipefail
cd "$(dirname "$0")/.."

new_password=0
if [ "${1:-}" = --new-password ]; then
  new_password=1
  shift
fi

build=${BRIVANA_BUILD_DIR:-build}
[ -n "${BRIVANA_SKIP_SETUP:-}" ] || scripts/setup.sh
app_bin="$build/src/brivana"
server_bin="$build/server/brivana-server"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Brivana needs a graphical session (DISPLAY is not set)." >&2
  exit 1
fi
[ -x "$app_bin" ] || { echo "No application at $app_bin: build it first." >&2; exit 1; }

# The support server the build points at: the cache setting of the build, else the page's own.
default_server=$(sed -n 's/^BRIVANA_DEFAULT_SERVER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$default_server" ]; then
  default_server=$(sed -n "s/^const DEFAULT_SERVER = '\\([^']*\\)';.*/\\1/p" pages/app.js | head -n1)
fi

# Only a plain http address on this machine is ours to start; anything else is a real server.
host="" port=""
if [[ "$default_server" =~ ^http://(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost|\[::1\])(:([0-9]+))?/?$ ]]; then
  host=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[3]:-80}
  [ "$host" != localhost ] || host=127.0.0.1
  [ "$host" != "[::1]" ] || host=::1
fi

# Chromium's sandbox cannot run as root; an ordinary user keeps it.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

if [ -z "$host" ]; then
  echo "Brivana will use the support server $default_server."
  exec "$app_bin" "$@"
fi

[ -x "$server_bin" ] || { echo "No support server at $server_bin: build it first." >&2; exit 1; }
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/brivana-server"
mkdir -p "$data_dir"
chmod 700 "$data_dir"
db="$data_dir/brivana.db"
log="$data_dir/server.log"
tech_user=${BRIVANA_TECH_USER:-tecnico}
[[ "$tech_user" =~ ^[A-Za-z0-9._@-]{1,64}$ ]] || { echo "BRIVANA_TECH_USER: 1 to 64 letters, digits or . _ - @" >&2; exit 1; }

server_pid="" app_pid=""
# Asks a child to end and waits for it: up to ten seconds, then it is killed. The command ends
# only once Brivana has given the computer back and has stopped writing to its folders.
stop_child() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_all() {
  trap - EXIT INT TERM HUP
  [ -z "$app_pid" ] || stop_child "$app_pid"
  [ -z "$server_pid" ] || stop_child "$server_pid"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The account for the console. Its password is made here, shown once, and kept nowhere but as the
# server's hash; an account made by an earlier run keeps its password unless asked otherwise.
password=""
if [ "$new_password" = 1 ] ||
  [ -z "$(sqlite3 -readonly "$db" "SELECT 1 FROM techs WHERE login = '$tech_user'" 2>/dev/null)" ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  printf '%s\n' "$password" | "$server_bin" add-tech --db "$db" --user "$tech_user" --name "Técnico" >/dev/null
fi

"$server_bin" --host "$host" --port "$port" --db "$db" >"$log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_pid=""
    echo "The support server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q 'listening on' "$log" || { echo "The support server did not start in time (see $log)." >&2; exit 1; }

console="$default_server"
console="${console%/}/console/"
echo
echo "Support server:      ${default_server%/} (data in $data_dir)"
echo "Technician console:  $console"
if [ -n "$password" ]; then
  echo "Technician account:  user \"$tech_user\", password \"$password\""
  echo "                     (shown only now; scripts/run.sh --new-password makes a new one)"
else
  echo "Technician account:  user \"$tech_user\" (password shown when it was made;"
  echo "                     scripts/run.sh --new-password makes a new one)"
fi
echo

"$app_bin" "$@" &
app_pid=$!
status=0
wait "$app_pid" || status=$?
app_pid=""
exit "$status"
