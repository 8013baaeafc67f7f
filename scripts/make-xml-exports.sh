#!/usr/bin/env bash
# Writes tests/kdb/xmlexports/<folder>--<name>.xml: every shared .kdbx sample
# that opens, exported by `keepassxc-cli export --format xml` (which writes the
# protected values in clear). The test compares each with its database.
# Usage: scripts/make-xml-exports.sh [FIXTURES_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
fixtures="${1:-$here/../shared/fixtures/kdbx}"
out="$here/tests/kdb/xmlexports"
command -v keepassxc-cli >/dev/null || { echo "keepassxc-cli is not installed (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 - "$fixtures" <<'PY' | while IFS=$'\x1f' read -r file password given keyfile reference; do
import json, sys
for f in json.load(open(sys.argv[1] + "/fixtures.json")):
    if f.get("refuse"):
        continue
    print("\x1f".join([f["file"], f.get("password", ""), "1" if f.get("password_given", True) else "0",
                     f.get("key_file", ""), f.get("reference_key", "")]))
PY
    args=(export -q -f xml)
    if [[ "$reference" == sha256 ]]; then
        # KeePassXC refuses this key file where the contract hashes it whole:
        # it gets the hash as a 32-byte key file.
        sha256sum "$fixtures/$keyfile" | cut -c1-64 | xxd -r -p >"$tmp/key"
        args+=(-k "$tmp/key")
    elif [[ -n "$keyfile" ]]; then
        args+=(-k "$fixtures/$keyfile")
    fi
    [[ "$given" == 0 ]] && args+=(--no-password)
    name="${file%.kdbx}"
    printf '%s' "$password" | keepassxc-cli "${args[@]}" "$fixtures/$file" >"$out/${name/\//--}.xml"
    echo "$out/${name/\//--}.xml"
done
