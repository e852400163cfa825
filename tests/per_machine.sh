#!/usr/bin/env bash
# A per-machine install across a real boundary: an application directory that root
# owns, an unprivileged user who runs the application, and the one elevation through
# "sudo -n" with a rule for the installed finisher alone. Runs as root.
#   bash tests/per_machine.sh BIN-DIR     (the native build's bin/)
set -euo pipefail
bin=$(cd "$1" && pwd)
fail() { echo "per_machine: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "runs as root: it makes a user and a sudo rule"
user=finisher-machine
id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
rule=/etc/sudoers.d/finisher-machine
work=$(mktemp -d /tmp/per-machine.XXXXXX)
chmod 755 "$work"
trap 'pkill -u "$user" -f machine_app || true; pkill -f "$work/app/machine_app" || true; rm -rf "$work" "$rule" "$home/.cache/finisher" "$home/t"' EXIT

# The install: the program, its data, the finisher and the trusted keys, root's alone.
app=$work/app
install -d -m 755 "$app"
install -m 755 "$bin/machine_app_v1" "$app/machine_app"
install -m 755 "$bin/finisher" "$app/finisher"
printf 'data 1\n' > "$app/data.txt"
"$bin/finisher-release" keygen "$work/key.pem" "$app/finisher.keys" >/dev/null
"$bin/finisher-release" keygen "$work/other.pem" "$work/other.pub" >/dev/null
chmod 644 "$app/finisher.keys"
echo "$user ALL=(root) NOPASSWD: $app/finisher" > "$rule"
chmod 440 "$rule"
visudo -cf "$rule" >/dev/null || fail "the sudo rule does not parse"
runuser -u "$user" -- sudo -n -l "$app/finisher" >/dev/null || fail "the rule does not allow the finisher"
if runuser -u "$user" -- sudo -n -l /bin/sh >/dev/null 2>&1; then fail "the rule allows more than the finisher"; fi

# The release, downloaded by the user: version 2 of the program and of its data (as
# VERSION, 2.0 unless given), signed by KEY.
release() {  # DIR KEY [VERSION]
  rm -rf "$1"
  mkdir -p "$1/files"
  cp "$bin/machine_app_v2" "$1/files/machine_app"
  printf 'data 2\n' > "$1/files/data.txt"
  "$bin/finisher-release" make "$1/files" "${3:-2.0}" "$1/release.list" >/dev/null
  "$bin/finisher-release" sign "$2" "$1/release.list" "$1/release.sig" >/dev/null
  chown -R "$user:" "$1"
}

snapshot() { (cd "$app" && find . -printf '%p %u %g %m %s\n' | sort && sha256sum machine_app data.txt); }
installed=$(snapshot)

# Waits for a line of the log matching PATTERN; the application's lines are shown
# when it does not come.
await() {  # LOGS PATTERN
  for _ in $(seq 1 400); do
    grep -qE "$2" "$1/log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1/log" 2>/dev/null || true
  fail "no line \"$2\" in the log"
}

# Ends the application that the finisher started again.
stop() {  # LOGS
  touch "$1/stop"
  for _ in $(seq 1 100); do
    pgrep -u "$user" -f "$app/machine_app" >/dev/null || return 0
    sleep 0.1
  done
  fail "the application did not stop"
}

case_number=0
# Starts an update as the user with ELEVATE as the elevation command, logging to a new
# directory $logs.
update() {  # RELEASE ELEVATE [AFTER-COMMIT]
  case_number=$((case_number + 1))
  logs=$home/t/logs.$case_number
  runuser -u "$user" -- mkdir -p "$logs"
  runuser -u "$user" -- env HOME="$home" FINISHER_ELEVATE="$2" MACHINE_AFTER_COMMIT="${3:-}" \
    "$app/machine_app" update "$logs" "$1" </dev/null >/dev/null 2>&1 &
}

runuser -u "$user" -- mkdir -p "$home/t"

echo "-- a list signed by another key: refused by fk_release_open, nothing touched"
release "$home/t/forged" "$work/other.pem"
update "$home/t/forged" "sudo -n"
await "$logs" "^refused fk_release_open 8 "
grep -q "^update needs=1$" "$logs/log" || fail "the directory was not told to need elevation"
[ "$(snapshot)" = "$installed" ] || fail "a forged release changed the directory"

# A case refused once the update is staged: the old build back, rolled back for REASON,
# and the directory as installed.
refused() {  # WHAT ELEVATE AFTER-COMMIT REASON
  release "$home/t/signed" "$work/key.pem"
  update "$home/t/signed" "$2" "$3"
  await "$logs" "^run "
  grep -qx "run version=1 uid=$uid outcome=2 reason=$4" "$logs/log" || { cat "$logs/log"; fail "$1: not rolled back for $4"; }
  stop "$logs"
  [ "$(snapshot)" = "$installed" ] || fail "$1 changed the directory"
}
change() { echo "f=\$(ls \"\$HOME\"/.cache/finisher/*/$1) && printf X | dd of=\"\$f\" bs=1 seek=0 conv=notrunc status=none"; }

echo "-- an elevation refused (the command fails): nothing touched, the old build back, reason elevation"
refused "a refused elevation" false "" elevation
echo "-- a staged file changed after staging, its size kept: nothing touched, the old build back"
refused "a changed staged file" "sudo -n" "$(change files/data.txt)" mismatch
echo "-- the staged list changed after staging: the elevated run's own check refuses it, nothing touched"
refused "a changed list" "sudo -n" "$(change release.list)" signature

echo "-- another user's instance of the program running: the update given up with end"
mkdir -p "$work/root-logs"
"$app/machine_app" run "$work/root-logs" </dev/null >/dev/null 2>&1 &
root_instance=$!
await "$work/root-logs" "^run "
release "$home/t/signed" "$work/key.pem"
update "$home/t/signed" "sudo -n"
await "$logs" "^run "
grep -qx "run version=1 uid=$uid outcome=2 reason=end" "$logs/log" || { cat "$logs/log"; fail "not given up for the other instance"; }
kill -0 "$root_instance" 2>/dev/null || fail "the other user's instance was ended"
touch "$work/root-logs/stop"
wait "$root_instance" || true
stop "$logs"
[ "$(sha256sum < "$app/data.txt")" = "$(printf 'data 1\n' | sha256sum)" ] || fail "the data changed"
cmp -s "$app/machine_app" "$bin/machine_app_v1" || fail "the program changed"

echo "-- the signed release: one elevation, the files updated, the application back as the user"
release "$home/t/signed" "$work/key.pem"
update "$home/t/signed" "sudo -n"
await "$logs" "^run "
grep -qx "run version=2 uid=$uid outcome=1 reason=-" "$logs/log" || { cat "$logs/log"; fail "not applied"; }
cmp -s "$app/machine_app" "$bin/machine_app_v2" || fail "the program is not version 2"
[ "$(cat "$app/data.txt")" = "data 2" ] || fail "the data is not version 2"
[ -z "$(find "$app" -user "$user")" ] || { find "$app" -user "$user" -ls; fail "a file in the directory is the user's"; }
ps -o user= -p "$(pgrep -u "$user" -f "$app/machine_app" | head -1)" | grep -qx "$user" ||
  fail "the application does not run as the user"
[ -z "$(find "$app" -perm /6022)" ] || fail "a file in the directory is writable by others or set-id"

echo "-- the revert the same way: the old build back, as the user"
touch "$logs/revert"
await "$logs" "^run version=1 "
grep -qx "run version=1 uid=$uid outcome=5 reason=-" "$logs/log" || { cat "$logs/log"; fail "not reverted"; }
stop "$logs"
cmp -s "$app/machine_app" "$bin/machine_app_v1" || fail "the program is not version 1 again"
[ "$(cat "$app/data.txt")" = "data 1" ] || fail "the data is not version 1 again"
[ -z "$(find "$app" -user "$user")" ] || fail "a file in the directory is the user's"

echo "-- an older signed release replayed after the revert: refused by the elevated run"
release "$home/t/older" "$work/key.pem" 1.5
before=$(sha256sum "$app/machine_app" "$app/data.txt")
update "$home/t/older" "sudo -n"
await "$logs" "^run "
grep -qx "run version=1 uid=$uid outcome=2 reason=list" "$logs/log" || { cat "$logs/log"; fail "an older release went in"; }
stop "$logs"
[ "$(sha256sum "$app/machine_app" "$app/data.txt")" = "$before" ] || fail "an older release changed the files"
echo "per-machine install: all cases passed"
