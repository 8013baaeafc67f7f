#!/usr/bin/env bash
# The tool's whole job on this machine, from a fresh clone: installs what is
# missing, builds, writes two demo KeePass databases (a 1.x .kdb and a KeePass 2
# .kdbx), starts the bundled test server on loopback with a demo user and a few
# safeboxes, and runs the import: in the GUI when a display is available,
# otherwise (none named, or one that cannot be opened) with kdb2vlt. The server
# is stopped however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

build=build/release
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target KeePassLibC32 kdb2vlt make-sample-kdb vlt-testserver KeePassToVLT
bin=$root/$build/bin

demo=$root/$build/demo
mkdir -p "$demo"
master_password=demo
server_user=demo
server_password=demo-password
access_key=demo-key
"$bin/make-sample-kdb" "$demo/Family.kdb" --password "$master_password" >/dev/null
# The KeePass 2 database is written by another program (KeePassXC's command
# line, from the XML beside this script), with the same master password.
rm -f "$demo/Office.kdbx"
if ! printf '%s\n%s\n' "$master_password" "$master_password" |
    keepassxc-cli import -q -p -t 100 scripts/demo/Office.xml "$demo/Office.kdbx" >"$demo/keepassxc.log" 2>&1; then
    cat "$demo/keepassxc.log" >&2
    exit 1
fi

for db in Family.kdb Office.kdbx; do
    echo "== The accounts of the demo database $demo/$db"
    KDB_PASSWORD=$master_password "$bin/kdb2vlt" list "$demo/$db" --library "$bin/KeePassLibC32.so"
    echo
done

server_pid=""
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap stop_server EXIT INT TERM

port_file=$demo/server.out
"$bin/vlt-testserver" --config testserver/demo-config.json >"$port_file" 2>"$demo/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$port_file" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^PORT \([0-9]*\).*/\1/p' "$port_file" | head -n 1)
if [ -z "$port" ]; then
    echo "The test server did not start:" >&2
    cat "$demo/server.err" >&2
    exit 1
fi
url="http://127.0.0.1:$port/"

echo
echo "== Test server running at $url (process $server_pid)"
echo "   KeePass master password: $master_password"
echo "   Server user name:        $server_user (domain System)"
echo "   Server password:         $server_password"
echo "   Access key:              $access_key"
echo

# The same imports as the window would do, with kdb2vlt and its text reports.
run_cli_demo() {
    for run in "Family.kdb Personal family" "Office.kdbx Work/Operations office"; do
        read -r db safebox name <<<"$run"
        echo "== $db into $safebox"
        KDB_PASSWORD=$master_password VLT_PASSWORD=$server_password VLT_ACCESS_KEY=$access_key \
            "$bin/kdb2vlt" import "$demo/$db" --library "$bin/KeePassLibC32.so" --url "$url" \
            --domain System --user "$server_user" --safebox "$safebox" --yes \
            --report "$demo/report-$name.json" || true
        echo "JSON report: $demo/report-$name.json"
        echo
    done
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running the same imports with kdb2vlt instead of the GUI."
    run_cli_demo
    exit 0
fi

# Settings beside the executable, so the window opens with the library,
# the server address, the domain and the user name filled in.
cat >"$bin/KeePassToVLT.ini" <<INI
[KeePass]
Library=$bin/KeePassLibC32.so
Database path=$demo
[Vaultora]
Login URL=$url
Domain=System
Username=$server_user
INI
echo "Starting the GUI. Choose $demo/Family.kdb (or $demo/Office.kdbx), type the passwords"
echo "above, press Load, pick a safebox with the button beside \"Target SafeBox\" and press Import."
# A display that is named but cannot be opened (no server behind DISPLAY, a
# closed ssh forwarding) ends the window before it shows: Qt then says that no
# platform plugin could be started. The window's messages are kept to tell
# that case from any other failure, and shown when it ends.
gui_log=$demo/gui.err
gui_status=0
# (The braces keep the shell's own "Aborted" line off the terminal.)
{ "$bin/KeePassToVLT" 2>"$gui_log"; } 2>/dev/null || gui_status=$?
if [ "$gui_status" -ne 0 ] &&
    grep -q -e 'could not connect to display' -e 'no Qt platform plugin could be initialized' "$gui_log"; then
    echo "The display cannot be opened: running the same imports with kdb2vlt instead of the GUI."
    run_cli_demo
    exit 0
fi
cat "$gui_log" >&2
exit "$gui_status"
