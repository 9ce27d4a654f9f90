#!/bin/sh
# The demo of the build target `demo`: makes a version-2 board information
# image with the development keys of the build, reads it back through the
# bdinfo command, then shows a tampered copy being refused.
#
#   demo.sh BDINFO BDINFO_IMAGE KEYS_DIR DEMO_DIR
#
# Everything it writes stays in DEMO_DIR. The library reads the file named
# bdinfo in the working directory because this machine has no "bdinfo"
# flash partition.
set -eu

if [ $# -ne 4 ]; then
  echo "usage: demo.sh BDINFO BDINFO_IMAGE KEYS_DIR DEMO_DIR" >&2
  exit 2
fi
# Absolute paths, since the demo changes its working directory.
absolute() { (cd "$(dirname "$1")" && printf '%s/%s' "$(pwd)" "$(basename "$1")"); }
bdinfo=$(absolute "$1")
bdinfo_image=$(absolute "$2")
keys=$(absolute "$3")
mkdir -p "$4"
demo=$(absolute "$4")

if [ ! -f "$keys/new_rsa_priv.pem" ]; then
  echo "demo: $keys holds no private keys to make an image with;" >&2
  echo "demo: the demo needs a development-provisioned build (no BDINFO_PROVISION_DIR)." >&2
  exit 1
fi

# Shows a command as typed at a shell prompt, runs it, and shows its exit
# status when it fails.
show() {
  printf '\n$ %s\n' "$*"
  status=0
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    printf '(exit status %s)\n' "$status"
  fi
  return 0
}

# The bdinfo of this build comes first, so the commands read as typed.
PATH=$(dirname "$bdinfo"):$PATH
export PATH

rm -rf "$demo/board" "$demo/tampered" "$demo/records.txt"
mkdir -p "$demo/board" "$demo/tampered"
cat > "$demo/records.txt" <<'EOF'
mac = 00:11:22:33:44:55
serial = BD-2024-000042
model = Example Board rev C
fuuid = 0123456789ABCDEF0123456789ABCDEF
hmac = 6a1f4c0e9b7d2a83
EOF

echo "== A development-provisioned version-2 image, made with bdinfo-image"
"$bdinfo_image" create --version 2 --records "$demo/records.txt" --keys "$keys" \
  --mac 00:11:22:33:44:55 -o "$demo/board/bdinfo"
echo "$demo/board/bdinfo: $(wc -c < "$demo/board/bdinfo") bytes"

echo
echo "== Reading it in $demo/board"
cd "$demo/board"
show bdinfo version
show bdinfo get mac
show bdinfo list
show bdinfo list --json

# One bit of the signed and encrypted payload flipped.
cp "$demo/board/bdinfo" "$demo/tampered/bdinfo"
offset=100
byte=$(od -An -tu1 -j "$offset" -N1 "$demo/tampered/bdinfo" | tr -d ' ')
# shellcheck disable=SC2059 # the format is the octal escape of the new byte
printf "\\$(printf '%03o' $((byte ^ 1)))" |
  dd of="$demo/tampered/bdinfo" bs=1 seek="$offset" conv=notrunc 2>/dev/null

echo
echo "== A copy with one bit of its payload flipped, in $demo/tampered"
echo "== (the library's log lines reach stderr through the command's LOG_PERROR)"
cd "$demo/tampered"
show bdinfo get mac
show bdinfo list --json
