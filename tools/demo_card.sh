#!/usr/bin/env bash
# The demo's card part: a simulated PKCS#15 card behind a private pcscd, in a
# private state folder; the session manager vesksm, which starts the card
# server qocard when a client asks, as it does for a session; then
# qocard-client reads the card, is refused a wrong PIN, signs with the right
# one (checked by openssl), and sees the card taken out. One line per step;
# everything it starts ends with it and its folder is removed.
#   demo_card.sh BUILD                 the card part
#   demo_card.sh --beside-card BUILD FOLDER   the steps, run by cardsim-pcscd
set -uo pipefail

fail() { # what, output of the failed command
  echo "demo-card: $1: ${2:-failed}" >&2
  exit 1
}

if [ "${1:-}" != "--beside-card" ]; then
  build=${1:?build folder}
  echo "== card"
  skip() {
    echo "card part skipped: $1"
    exit 0
  }
  [ "$(id -u)" -eq 0 ] || skip "it runs as root (the session manager publishes itself for the whole machine)"
  PATH=$PATH:/usr/sbin
  command -v pcscd >/dev/null || skip "pcscd is not installed (Debian package pcscd)"
  command -v openssl >/dev/null || skip "openssl is not installed (it checks the card's signature)"
  [ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || skip "vpcd is not installed (Debian package vsmartcard-vpcd)"
  for p in bin/vesksm bin/qocard bin/qocard-client testbin/cardsim-pcscd testbin/vesk-testroot; do
    [ -x "$build/$p" ] || skip "$build/$p is not built"
  done
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
  export VESK_ROOT=$folder/state
  out=$("$build/testbin/vesk-testroot" "$VESK_ROOT" 2>&1) || fail "preparing the state folder" "$out"
  echo "made a private state folder $VESK_ROOT (the algorithm plug-in and the card types)"
  # pcscd gets its listening socket as descriptor 3; with 3 taken here the
  # socket is made elsewhere and moved there, never left to pcscd's own path.
  exec 3</dev/null
  "$build/testbin/cardsim-pcscd" --pkcs15 --write-certs "$folder/certs" -- "$0" --beside-card "$build" "$folder"
  status=$?
  exec 3<&-
  [ $status -eq 0 ] || exit $status
  echo "pcscd stopped with cardsim-pcscd; the state folder is removed"
  exit 0
fi

build=$2
folder=$3
reader=$CARDSIM_READER
client() { "$build/bin/qocard-client" "$@"; }
echo "started a private pcscd (socket $PCSCLITE_CSOCK_NAME) with a simulated PKCS#15 card in \"$reader\""

# The session manager as the system starts it; its card server logs beside it.
"$build/bin/vesksm" 2>>"$folder/vesksm.log" &
sessman=$!
listener=
trap '[ -n "$listener" ] && kill $listener 2>/dev/null; kill $sessman 2>/dev/null; wait $sessman 2>/dev/null' EXIT
for _ in $(seq 150); do
  readers=$(client list 2>/dev/null) && grep -q "$reader" <<<"$readers" && break
  kill -0 $sessman 2>/dev/null || fail "vesksm ended" "$(cat "$folder/vesksm.log")"
  sleep 0.2
done
grep -q "$reader" <<<"$readers" || fail "the card server did not list $reader within 30 s"
echo "started vesksm, which started the card server qocard; readers: $(cut -f2 <<<"$readers" | paste -sd ',' | sed 's/,/, /g')"

certs=$(client certs "$reader" 2>&1) || fail "qocard-client certs" "$certs"
echo "read the card's certificates: $(awk -F'\t' '{printf "%s%s (%s, key usage %s)", (NR > 1 ? "; " : ""), $1, $2, $5}' <<<"$certs")"
for name in $(cut -f1 <<<"$certs"); do
  client cert "$reader" "$name" >"$folder/$name.der" || fail "qocard-client cert $name"
  cmp -s "$folder/$name.der" "$folder/certs/$name.der" || fail "certificate $name" "not the one the simulator wrote"
done
echo "each certificate read is byte for byte the one the simulator wrote ($(ls "$folder/certs" | paste -sd ' '))"

refused=$(echo 0000 | client verify "$reader" 1 2>&1) && fail "a wrong PIN 1" "accepted"
tries=$(client tries "$reader" 1 2>&1) || fail "qocard-client tries" "$tries"
echo "a wrong PIN 1 was refused ($refused); $tries tries left"

out=$(echo 1234 | client verify "$reader" 1 2>&1) || fail "the right PIN 1" "$out"
echo "the right PIN 1 (1234) was accepted"

printf 'A message the card signs.\n' >"$folder/message"
digest=$(openssl dgst -sha256 -r "$folder/message" | cut -c1-64) || fail "openssl dgst"
signature=$(echo 1234 | client sign "$reader" auth "$digest" --pin-ref 1 2>&1) || fail "qocard-client sign" "$signature"
echo "the card's auth key signed the message's SHA-256 ($(( ${#signature} / 2 )) bytes)"
printf '%b' "$(sed 's/../\\x&/g' <<<"$digest")" >"$folder/digest.bin"
printf '%b' "$(sed 's/../\\x&/g' <<<"$signature")" >"$folder/signature.bin"
out=$(openssl x509 -inform DER -in "$folder/auth.der" -out "$folder/auth.pem" 2>&1 &&
  openssl pkeyutl -verify -certin -inkey "$folder/auth.pem" -pkeyopt digest:sha256 \
    -in "$folder/digest.bin" -sigfile "$folder/signature.bin" 2>&1) || fail "openssl pkeyutl -verify" "$out"
echo "openssl pkeyutl -verify with the card's auth certificate: $out"

"$build/bin/qocard-client" events 60 >"$folder/events" 2>&1 &
listener=$!
for _ in $(seq 150); do
  grep -q listening "$folder/events" && break
  sleep 0.2
done
grep -q listening "$folder/events" || fail "qocard-client events" "$(cat "$folder/events")"
kill -USR1 $PPID # cardsim-pcscd takes the card out
for _ in $(seq 150); do
  grep -q "^card_out" "$folder/events" && break
  sleep 0.2
done
event=$(grep "^card_out" "$folder/events") || fail "no card_out event" "$(cat "$folder/events")"
echo "took the card out; qocard-client events saw: $(tr '\t' ' ' <<<"$event")"
kill $listener 2>/dev/null
wait $listener 2>/dev/null
listener=

kill $sessman
wait $sessman 2>/dev/null
echo "stopped vesksm, and with it the card server"
