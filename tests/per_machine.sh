#!/usr/bin/env bash
# A per-machine install across a real boundary: an application directory that root
# owns (and every directory above it), an unprivileged user who runs the application,
# a second user, and the one elevation through "sudo -n" with the documented rule: the
# installed finisher's elevated task alone. Runs as root.
#   bash tests/per_machine.sh BIN-DIR     (the native build's bin/)
set -euo pipefail
bin=$(cd "$1" && pwd)
fail() {
  echo "per_machine: $*" >&2
  # Where the elevated runs were traced: the end of each run's calls, and what is left in
  # the directory, for the one who reads the failure.
  for trace in "${work:-/nonexistent}"/trace.*; do
    [ -f "$trace" ] && { echo "-- the last calls of $(basename "$trace"):" >&2; tail -n 8 "$trace" >&2; }
  done
  [ -n "${app:-}" ] && [ -d "$app" ] && { echo "-- in the directory:" >&2; ls -la "$app" >&2; }
  exit 1
}
[ "$(id -u)" = 0 ] || fail "runs as root: it makes a user and a sudo rule"
user=finisher-machine other=finisher-other
for u in "$user" "$other"; do id -u "$u" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$u"; done
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
other_home=$(getent passwd "$other" | cut -d: -f6)
rule=/etc/sudoers.d/finisher-machine wide=/etc/sudoers.d/finisher-machine-wide
# Below /var/lib, which root alone may change: the elevated run refuses a directory
# under a world-writable one, a sticky /tmp too.
work=$(mktemp -d /var/lib/finisher-per-machine.XXXXXX)
chmod 755 "$work"
trap 'pkill -u "$user" -f machine_app || true; pkill -u "$other" -f machine_app || true; pkill -f "$work/my app/machine_app" || true
      [ -n "${root_sleep:-}" ] && kill "$root_sleep" 2>/dev/null || true
      rm -rf "$work" "$rule" "$wide" "$home/.cache/finisher" "$home/t" "$other_home/.cache/finisher" "$other_home/t"' EXIT

# The install: the program, its data, the finisher and the trusted keys, root's alone.
app="$work/my app"  # a blank, as under Program Files: the rule escapes it
install -d -m 755 "$app"
install -m 755 "$bin/machine_app_v1" "$app/machine_app"
install -m 755 "$bin/finisher" "$app/finisher"
printf 'data 1\n' > "$app/data.txt"
"$bin/finisher-release" keygen "$work/key.pem" "$app/finisher.keys" --application "Machine App" >/dev/null
"$bin/finisher-release" keygen "$work/other.pem" "$work/other.pub" >/dev/null
chmod 644 "$app/finisher.keys"
# The integration guide's rule: the installed finisher's elevated task, nothing else.
echo "$user, $other ALL=(root) NOPASSWD: ${app// /\\ }/finisher --elevated *" > "$rule"
chmod 440 "$rule"
visudo -cf "$rule" >/dev/null || fail "the sudo rule does not parse"
runuser -u "$user" -- sudo -n -l "$app/finisher" --elevated install /x >/dev/null || fail "the rule does not allow the elevated task"
if runuser -u "$user" -- sudo -n -l /bin/sh >/dev/null 2>&1; then fail "the rule allows /bin/sh"; fi
if runuser -u "$user" -- sudo -n -l "$app/finisher" /usr/bin/make 999999 >/dev/null 2>&1; then
  fail "the rule allows the finisher with a program"
fi
if runuser -u "$user" -- sudo -n -l "$app/finisher" >/dev/null 2>&1; then fail "the rule allows the finisher alone"; fi
# A root-only file: no file the user can read may ever hold its text.
secret=SECRET-$RANDOM$RANDOM
printf '%s\n' "$secret" > "$work/secret"
chmod 600 "$work/secret"
# Runs COMMAND as WHO and prints its exit code; its standard error goes to $work/err.
exit_of() {  # WHO COMMAND...
  local who=$1
  shift
  set +e
  runuser -u "$who" -- "$@" >/dev/null 2>"$work/err"
  echo $?
  set -e
}
exposed() { runuser -u "$user" -- grep -rlsF "$secret" "$app" "$home" 2>/dev/null | head -1 || true; }

# The release, downloaded by the user: version 2 of the program and of its data (as
# VERSION, 2.0 unless given, for APPLICATION, the installed one unless given), signed by KEY.
release() {  # DIR KEY [VERSION [APPLICATION]]
  rm -rf "$1"
  mkdir -p "$1/files"
  cp "$bin/machine_app_v2" "$1/files/machine_app"
  printf 'data %s\n' "${3:-2}" > "$1/files/data.txt"  # each version's own
  "$bin/finisher-release" make "$1/files" "${3:-2.0}" "$1/release.list" --application "${4:-Machine App}" >/dev/null
  "$bin/finisher-release" sign "$2" "$1/release.list" "$1/release.sig" >/dev/null
  chown -R "$user:" "$1"
}

snapshot() { (cd "$app" && find . -printf '%p %u %g %m %s\n' | sort && sha256sum machine_app data.txt); }
installed=$(snapshot)
# The install as it was, in the same directory (its identity names the user's staging).
reinstall() {
  find "$app" -mindepth 1 ! -name finisher ! -name finisher.keys -delete
  install -m 755 "$bin/machine_app_v1" "$app/machine_app"
  printf 'data 1\n' > "$app/data.txt"
  rm -rf "$home/.cache/finisher"/*/files
  [ "$(snapshot)" = "$installed" ] || { snapshot; fail "the install is not as it was"; }
}

# Waits for a line of the log matching PATTERN; the application's lines are shown
# when it does not come.
await() {  # LOGS PATTERN
  for _ in $(seq 1 400); do
    grep -qE "$2" "$1/log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1/log" 2>/dev/null || true
  fail "no line \"$2\" in the log${killed_at:+ (killed at $killed_at)}"
}

# Ends the application that the finisher started again.
stop() {  # LOGS
  runuser -u "$user" -- touch "$1/stop"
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
    MUTATE="${MUTATE:-}" RESTORE="${RESTORE:-}" TIMES="$logs/times" MACHINE_PROBATION="${MACHINE_PROBATION:-}" \
    MACHINE_RECOVER="${MACHINE_RECOVER:-}" \
    "$app/machine_app" update "$logs" "$1" </dev/null >/dev/null 2>&1 &
}

runuser -u "$user" -- mkdir -p "$home/t"

echo "-- a list signed by another key: refused by fk_release_open, nothing touched"
release "$home/t/forged" "$work/other.pem"
update "$home/t/forged" "sudo -n"
await "$logs" "^refused fk_release_open 8 "
grep -q "^update needs=1$" "$logs/log" || fail "the directory was not told to need elevation"
[ "$(snapshot)" = "$installed" ] || fail "a forged release changed the directory"

echo "-- no elevation command: told before the download, fk_begin refused, nothing staged or ended"
release "$home/t/signed" "$work/key.pem"
update "$home/t/signed" "/nonexistent/elevate -n"
await "$logs" "^refused fk_begin 1 "
grep -q "^update needs=2$" "$logs/log" || fail "the directory was not told that no elevation can be had"
[ "$(snapshot)" = "$installed" ] || fail "an update without an elevation command changed the directory"

# A case refused once the update is staged, before the elevated run asked for the
# application's end: the old build kept running, rolled back for REASON, and the
# directory as installed.
# WHY, when given, is what the status says, in words: "E TEXT" (E the system's error, or 0).
refused() {  # WHAT ELEVATE AFTER-COMMIT REASON [WHY]
  release "$home/t/signed" "$work/key.pem"
  update "$home/t/signed" "$2" "$3"
  await "$logs" "^run "
  grep -qx "run version=1 uid=$uid outcome=2 reason=$4" "$logs/log" || { cat "$logs/log"; fail "$1: not rolled back for $4"; }
  grep -qx "kept running" "$logs/log" || { cat "$logs/log"; fail "$1: the application was ended"; }
  [ -z "${5:-}" ] || grep -q "^why $5" "$logs/log" || { cat "$logs/log"; fail "$1: the status does not say \"$5\""; }
  stop "$logs"
  [ "$(snapshot)" = "$installed" ] || fail "$1 changed the directory"
}
change() { echo "f=\$(ls \"\$HOME\"/.cache/finisher/*/$1) && printf X | dd of=\"\$f\" bs=1 seek=0 conv=notrunc status=none"; }

echo "-- an elevation refused (the command fails): nothing touched or ended, reason elevation"
refused "a refused elevation" false "" elevation "0 the elevation ended with exit code 1"
echo "-- a staged file changed after staging, its size kept: nothing touched or ended"
refused "a changed staged file" "sudo -n" "$(change files/data.txt)" mismatch "0 The SHA-256 of the new version of"
echo "-- the staged list changed after staging: the elevated run's own check refuses it, nothing touched or ended"
refused "a changed list" "sudo -n" "$(change release.list)" signature "0 No trusted key signed"

echo "-- another user's instance of the program running: the update given up with end"
mkdir -p "$work/root-logs"
"$app/machine_app" run "$work/root-logs" </dev/null >/dev/null 2>&1 &
root_instance=$!
await "$work/root-logs" "^run "
release "$home/t/signed" "$work/key.pem"
update "$home/t/signed" "sudo -n"
await "$logs" "^run "
grep -qx "run version=1 uid=$uid outcome=2 reason=end" "$logs/log" || { cat "$logs/log"; fail "not given up for the other instance"; }
grep -qxF "at $app/machine_app" "$logs/log" || { cat "$logs/log"; fail "the refusal does not name the file that runs"; }
kill -0 "$root_instance" 2>/dev/null || fail "the other user's instance was ended"
touch "$work/root-logs/stop"
wait "$root_instance" || true
stop "$logs"
[ "$(sha256sum < "$app/data.txt")" = "$(printf 'data 1\n' | sha256sum)" ] || fail "the data changed"
cmp -s "$app/machine_app" "$bin/machine_app_v1" || fail "the program changed"

reinstall
echo "-- the privileged finisher with a program and a process id (a rule that allows it): nothing started, nothing ended"
runuser -u "$user" -- mkdir -p "$home/t/make"
printf 'all:\n\ttouch %s/t/make/ran\n' "$home" > "$home/t/make/Makefile"
chown -R "$user:" "$home/t/make"
sleep 300 </dev/null >/dev/null 2>&1 &
root_sleep=$!
# Refused by the documented rule itself, then by the finisher under a rule that allows anything.
if runuser -u "$user" -- sh -c "cd '$home/t/make' && sudo -n '$app/finisher' /usr/bin/make 999999" >/dev/null 2>&1; then
  fail "the documented rule let the finisher run with a program"
fi
echo "$user ALL=(root) NOPASSWD: ${app// /\\ }/finisher, $home/t/copy/finisher --elevated *, $home/t/outer/inner/finisher --elevated *" > "$wide"
chmod 440 "$wide"
visudo -cf "$wide" >/dev/null || fail "the wide rule does not parse"
for run in "/usr/bin/make 999999" "sleep $root_sleep" ""; do
  code=$(exit_of "$user" sh -c "cd '$home/t/make' && sudo -n '$app/finisher' $run")
  [ "$code" = 2 ] && grep -q "elevated" "$work/err" || { cat "$work/err"; fail "the privileged finisher ran \"$run\" (exit $code)"; }
done
[ ! -e "$home/t/make/ran" ] || fail "the privileged finisher started the user's make"
kill -0 "$root_sleep" 2>/dev/null || fail "the privileged finisher ended a root process"
kill "$root_sleep"; root_sleep=
[ "$(snapshot)" = "$installed" ] || { snapshot; fail "the privileged finisher changed the directory"; }

echo "-- a copy of the finisher beside the user's own keys, and an installation below a directory the user owns: unprotected"
runuser -u "$user" -- mkdir -p "$home/t/copy" "$home/t/outer" "$home/t/staging"
cp "$bin/finisher" "$home/t/copy/finisher"
"$bin/finisher-release" keygen "$home/t/user.pem" "$home/t/copy/finisher.keys" --application "Machine App" >/dev/null
chown -R "$user:" "$home/t/copy" "$home/t/user.pem"
install -d -m 755 "$home/t/outer/inner"
install -m 755 "$bin/finisher" "$home/t/outer/inner/finisher"
install -m 644 "$app/finisher.keys" "$home/t/outer/inner/finisher.keys"
for copy in "$home/t/copy" "$home/t/outer/inner"; do
  code=$(exit_of "$user" sudo -n "$copy/finisher" --elevated install "$home/t/staging")
  [ "$code" = 106 ] || { cat "$work/err"; fail "$copy: not refused as unprotected (exit $code)"; }
done
rm -f "$wide"

# FINISHER_ELEVATE for the staging cases: the user's change to the staging (MUTATE, in
# the staging) right before the elevation, the time the elevated run took, and RESTORE
# once it ended (the unelevated finisher, the user's own, reads the staging after it).
cat > "$work/elevate.sh" <<'SCRIPT'
cd "$(ls -d "$HOME"/.cache/finisher/*)" || exit 99
[ -n "$MUTATE" ] && sh -c "$MUTATE"
start=$(date +%s%N)
sudo -n "$@"
code=$?
echo "$(( ($(date +%s%N) - start) / 1000000 )) $code" >> "$TIMES"
[ -n "$RESTORE" ] && sh -c "$RESTORE"
exit $code
SCRIPT
chmod 644 "$work/elevate.sh"
elevate="sh $work/elevate.sh"
release "$home/t/otherapp" "$work/key.pem" 2.0 "Another App"

echo "-- a FIFO, /dev/zero, a link to a root-only file, a hard link and a linked folder in the staging: refused at once"
# WHAT NAME REASON: each kind of trap at NAME, then the put-back.
for target in "release.list list" "~machine.kit staging" "files/data.txt failed"; do
  name=${target% *} reason=${target#* }
  for trap_kind in "mkfifo '$name'" "ln -s /dev/zero '$name'" "ln -s '$work/secret' '$name'" \
                   "cp '$name.saved' '$home/t/twin' && ln '$home/t/twin' '$name'"; do
    MUTATE="mv '$name' '$name.saved' && $trap_kind" RESTORE="rm -f '$name' && mv '$name.saved' '$name'" \
      refused "$trap_kind at $name" "$elevate" "" "$reason" "0 .*$(basename "$name")"
    read -r took code < "$logs/times"
    [ "$took" -lt 5000 ] || fail "$trap_kind at $name: the elevated run took $took ms"
    rm -f "$home/t/twin"
  done
done
MUTATE="mv files files.saved && ln -s files.saved files" RESTORE="rm -f files && mv files.saved files" \
  refused "a linked files folder" "$elevate" "" failed
echo "-- another application's list, signed by the same key: refused by the kit, and by the elevated run"
update "$home/t/otherapp" "sudo -n"
await "$logs" "^refused fk_release_open 8 .*another application"
MUTATE="cp '$home/t/otherapp/release.list' '$home/t/otherapp/release.sig' ." refused "another application's list" "$elevate" "" signature
[ -z "$(exposed)" ] || fail "the root-only file is in $(exposed)"

echo "-- the staging swapped for a link to a root-only file and back, over and over through whole runs, a watcher as the user"
cat > "$work/race.py" <<'SCRIPT'
# Exchanges two names as fast as the system lets it, for SECONDS.
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, end = sys.argv[1].encode(), sys.argv[2].encode(), time.time() + float(sys.argv[3])
while time.time() < end:
    libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE
SCRIPT
cat > "$work/watch.sh" <<'SCRIPT'
# Reads every file of the application directory for SECONDS, noting the secret's text.
end=$(( $(date +%s) + $3 ))
while [ "$(date +%s)" -lt "$end" ]; do
  cat "$1"/* "$1"/.??* 2>/dev/null | grep -qF "$2" && echo exposed >> "$4"
done
SCRIPT
chmod 644 "$work/race.py" "$work/watch.sh"
for round in 1 2 3 4 5; do
  for name in files/data.txt release.list; do
    MUTATE="ln -s '$work/secret' '$name.link' && (python3 '$work/race.py' '$name' '$name.link' 3 &) && \
            (sh '$work/watch.sh' '$app' '$secret' 3 '$home/t/exposed' &)"
    RESTORE="sleep 3.2; if [ -L '$name' ]; then rm '$name' && mv '$name.link' '$name'; else rm -f '$name.link'; fi"
    export MUTATE RESTORE
    release "$home/t/signed" "$work/key.pem"
    update "$home/t/signed" "$elevate"
    await "$logs" "^run "
    unset MUTATE RESTORE
    stop "$logs"
    [ ! -e "$home/t/exposed" ] || fail "round $round, $name: the watcher read the root-only file"
    [ -z "$(exposed)" ] || fail "round $round, $name: the root-only file is in $(exposed)"
    grep -qx "run version=[12] uid=$uid outcome=[12] reason=.*" "$logs/log" || { cat "$logs/log"; fail "round $round: no outcome"; }
    reinstall
  done
done

echo "-- another user's staging, and a staging of the user's own not named for this directory: refused"
key=$(basename "$(ls -d "$home/.cache/finisher/"* | head -1)")
install -d -m 755 "$work/root-cache/$key"
runuser -u "$user" -- mkdir -p "$home/t/wrong-name"
for staging in "$work/root-cache/$key" "$home/t/wrong-name"; do
  code=$(exit_of "$user" sudo -n "$app/finisher" --elevated install "$staging")
  [ "$code" = 107 ] || { cat "$work/err"; fail "$staging: not refused (exit $code)"; }
done
[ "$(snapshot)" = "$installed" ] || fail "a refused staging changed the directory"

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

echo "-- the update is its user's: FK_NONE for another user, whose revert is refused"
other_logs=$other_home/t/logs
runuser -u "$other" -- mkdir -p "$other_logs" "$other_home/.cache/finisher/$key"
runuser -u "$other" -- env HOME="$other_home" "$app/machine_app" run "$other_logs" </dev/null >/dev/null 2>&1 &
await "$other_logs" "^run "
grep -qx "run version=2 uid=$(id -u "$other") outcome=0 reason=-" "$other_logs/log" || { cat "$other_logs/log"; fail "another user sees the update"; }
runuser -u "$other" -- touch "$other_logs/stop"
code=$(exit_of "$other" sudo -n "$app/finisher" --elevated revert "$other_home/.cache/finisher/$key")
[ "$code" = 108 ] || { cat "$work/err"; fail "another user's revert was not refused (exit $code)"; }
cmp -s "$app/machine_app" "$bin/machine_app_v2" || fail "another user's revert changed the program"

echo "-- the revert the same way: the old build back, as the user"
runuser -u "$user" -- touch "$logs/revert"
await "$logs" "^run version=1 "
grep -qx "run version=1 uid=$uid outcome=5 reason=-" "$logs/log" || { cat "$logs/log"; fail "not reverted"; }
stop "$logs"
cmp -s "$app/machine_app" "$bin/machine_app_v1" || fail "the program is not version 1 again"
[ "$(cat "$app/data.txt")" = "data 1" ] || fail "the data is not version 1 again"
[ -z "$(find "$app" -user "$user")" ] || fail "a file in the directory is the user's"

echo "-- after the revert, the floor is the version installed now: a newer release than that goes in"
echo "-- on probation for one start: the second start unconfirmed reverts it, through one consent"
release "$home/t/newer" "$work/key.pem" 1.5
MACHINE_PROBATION=1 update "$home/t/newer" "sudo -n"
await "$logs" "^run "
grep -qx "run version=2 uid=$uid outcome=1 reason=-" "$logs/log" || { cat "$logs/log"; fail "1.5 not applied after the revert"; }
stop "$logs"
rm -f "$logs/stop"
runuser -u "$user" -- env HOME="$home" FINISHER_ELEVATE="sudo -n" "$app/machine_app" run "$logs" </dev/null >/dev/null 2>&1 &
await "$logs" "^run version=1 "
grep -qx "run version=2 uid=$uid outcome=4 reason=-" "$logs/log" || { cat "$logs/log"; fail "the probation's revert was not handed over"; }
grep -qx "run version=1 uid=$uid outcome=5 reason=-" "$logs/log" || { cat "$logs/log"; fail "the probation did not revert"; }
stop "$logs"
cmp -s "$app/machine_app" "$bin/machine_app_v1" || fail "the program is not version 1 after the probation"

echo "-- a confirmed update: its own user's revert refused too, below the installed version"
release "$home/t/newer" "$work/key.pem" 3.0
update "$home/t/newer" "sudo -n"
await "$logs" "^run version=2 "
grep -qx "run version=2 uid=$uid outcome=1 reason=-" "$logs/log" || { cat "$logs/log"; fail "3.0 not applied"; }
runuser -u "$user" -- touch "$logs/confirm"
await "$logs" "^confirmed 0$"
code=$(exit_of "$user" sudo -n "$app/finisher" --elevated revert "$home/.cache/finisher/$key")
[ "$code" = 108 ] || { cat "$work/err"; fail "a confirmed update was reverted (exit $code)"; }
stop "$logs"
cmp -s "$app/machine_app" "$bin/machine_app_v2" || fail "the confirmed update was reverted"
[ -z "$(exposed)" ] || fail "the root-only file is in $(exposed)"

echo "-- an older signed release replayed after 3.0: refused by the elevated run's floor"
release "$home/t/older" "$work/key.pem" 2.0
before=$(sha256sum "$app/machine_app" "$app/data.txt")
update "$home/t/older" "sudo -n"
await "$logs" "^run "
grep -qx "run version=2 uid=$uid outcome=2 reason=list" "$logs/log" || { cat "$logs/log"; fail "an older release went in"; }
grep -q "^why 0 .*not newer than the installed 3.0" "$logs/log" || { cat "$logs/log"; fail "the floor's refusal is not told in words"; }
stop "$logs"
[ "$(sha256sum "$app/machine_app" "$app/data.txt")" = "$before" ] || fail "an older release changed the files"
echo "-- the elevated run killed before each call that changes a file, through sudo: the files' outcome at the next start"
# A root-owned wrapper that the test's rule lets the user run through sudo: the
# installed finisher under strace, killed where $work/inject says (SYSCALL:K, the K-th
# call of SYSCALL), each run's calls noted in $work/trace.PID.
calls=rename,renameat,renameat2,unlink,unlinkat,link,linkat,write,pwrite64,fsync,fdatasync,ftruncate,mkdir,mkdirat,fchmod,fchmodat
traced=$work/traced-finisher
cat > "$traced" <<EOF
#!/bin/sh
at=\$(cat "$work/inject")
: > "$work/inject"  # the first run alone: a recovery runs whole
exec strace -qq -o "$work/trace.\$\$" -e trace=$calls \${at:+-e inject=\${at%%:*}:signal=KILL:when=\${at##*:}} "\$@"
EOF
chmod 755 "$traced"
echo "$user ALL=(root) NOPASSWD: $traced ${app// /\\ }/finisher --elevated *" > "$wide"
chmod 440 "$wide"
visudo -cf "$wide" >/dev/null || fail "the wrapper's rule does not parse"
v1=$(sha256sum < "$bin/machine_app_v1") v2=$(sha256sum < "$bin/machine_app_v2")
# One update with a kill at AT ("" for none), then the files checked against the final
# outcome that the program logs.
killed_update() {  # AT
  reinstall
  rm -f "$work"/trace.*
  printf '%s\n' "$1" > "$work/inject"
  killed_at=$1
  release "$home/t/kill" "$work/key.pem"
  # Started again by the finisher, and once more where it recovered: then no update
  # pending (cut before the run took it on), applied, rolled back or reverted.
  MACHINE_RECOVER=1 update "$home/t/kill" "sudo -n $traced"
  await "$logs" "^run version=. uid=$uid outcome=[0125] "
  stop "$logs"
  local program data line left
  program=$(sha256sum < "$app/machine_app") data=$(cat "$app/data.txt")
  line=$(grep "^run version=. uid=$uid outcome=[0125] " "$logs/log" | tail -1)
  case "$line" in
    *" outcome=1 "*) [ "$program" = "$v2" ] && [ "$data" = "data 2" ] || fail "at $1: applied, yet not the new build";;
    *) [ "$program" = "$v1" ] && [ "$data" = "data 1" ] || fail "at $1: not applied, yet not the old build";;
  esac
  # The kit's own files (a record, a note's temporary) stay until the next elevated run.
  left=$(ls -a "$app" | grep -v '^~' | grep -E '\.~up$|\.~bf$|\.~kit$' || true)
  [ -z "$left" ] || fail "at $1: left in the directory: $left"
}
killed_update ""
points=$(ls "$work"/trace.* | head -1)
points=$(sed -E 's/^([a-z0-9_]+)\(.*/\1/' "$points" | awk '{ print $0 ":" ++seen[$0] }')
[ "$(echo "$points" | wc -l)" -gt 10 ] || fail "the elevated install made almost no call: $points"
for at in $points; do killed_update "$at"; done
killed_update ""
left=$(ls -a "$app" | grep -E '\.~up$|\.~bf$|\.~kit$|~machine-ready' || true)
[ -z "$left" ] || fail "the next run left: $left"
rm -f "$wide"
echo "   killed at each of its $(echo "$points" | wc -l) calls that change a file"

echo "-- a release with a new finisher and new keys: in last, root's alone; then only the new key signs"
tools=$home/t/tools
rm -rf "$tools"
mkdir -p "$tools/files"
cp "$bin/machine_app_v2" "$tools/files/machine_app"
printf 'data 4\n' > "$tools/files/data.txt"
{ cat "$bin/finisher"; printf '\nthe finisher of 4.0\n'; } > "$tools/files/finisher"  # still runs
chmod 755 "$tools/files/finisher"
"$bin/finisher-release" keygen "$work/new.pem" "$tools/files/finisher.keys" --application "Machine App" >/dev/null
cp "$tools/files/finisher" "$tools/files/finisher.keys" "$work"  # the downloads move into the staging
"$bin/finisher-release" make "$tools/files" 4.0 "$tools/release.list" --application "Machine App" >/dev/null
grep -q ' finisher$' "$tools/release.list" || fail "make left out the installed finisher: $(cat "$tools/release.list")"
"$bin/finisher-release" sign "$work/key.pem" "$tools/release.list" "$tools/release.sig" >/dev/null
chown -R "$user:" "$tools"
update "$tools" "sudo -n"
await "$logs" "^run version=2 "
grep -qx "run version=2 uid=$uid outcome=1 reason=-" "$logs/log" || { cat "$logs/log"; fail "4.0 not applied"; }
stop "$logs"
cmp -s "$app/finisher" "$work/finisher" || fail "the new finisher is not installed"
cmp -s "$app/finisher.keys" "$work/finisher.keys" || fail "the new keys are not installed"
[ "$(stat -c '%U %G %a' "$app/finisher" "$app/finisher.keys")" = "root root 755
root root 644" ] || fail "the new finisher or keys are not root's alone: $(stat -c '%n %U %G %a' "$app/finisher" "$app/finisher.keys")"
left=$(ls -a "$app" | grep -E '\.~bf$|\.~up$|^~finisher\..*\.del$' || true)
[ -z "$left" ] || fail "copies left: $left"
release "$home/t/old-key" "$work/key.pem" 5.0
update "$home/t/old-key" "sudo -n"
await "$logs" "^refused fk_release_open 8 "
release "$home/t/new-key" "$work/new.pem" 5.0
update "$home/t/new-key" "sudo -n"
await "$logs" "^run version=2 uid=$uid outcome=1 reason=-"
stop "$logs"
[ "$(cat "$app/data.txt")" = "data 5.0" ] || fail "5.0, signed with the new key, not applied by the new finisher"

# Outside the application directory, nothing root made where the users can look (but
# the test's own installation below the user's directory).
made=$(find "$home" "$other_home" -user root ! -path "$home/t/outer/inner*" | head -3)
[ -z "$made" ] || fail "root made files in the users' directories: $made"
echo "per-machine install: all cases passed"
