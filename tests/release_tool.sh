#!/bin/sh
# The release tool against OpenSSL, both ways: its keys, lists and signatures are
# OpenSSL's, and OpenSSL's are its own.
#   sh tests/release_tool.sh [wine] TOOL
set -eu
if [ "$1" = wine ]; then run="wine $2"; finisher=finisher.exe; else run=$1; finisher=finisher; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "release_tool: $*" >&2; exit 1; }
tool() { $run "$@" </dev/null; }

# keygen: a PKCS#8 key only this user can read (whatever the umask), its public key,
# and never a key written over.
(umask 000; tool keygen key.pem public.pem >/dev/null)
openssl pkey -in key.pem -noout || fail "OpenSSL cannot read the private key"
openssl pkey -in key.pem -pubout | cmp -s - public.pem || fail "the public key is not the private key's"
if [ -z "${run##wine *}" ]; then :; else
  [ "$(stat -c %a key.pem)" = 600 ] || fail "the private key is readable by others: $(stat -c %a key.pem)"
fi
cp key.pem key.before
if tool keygen key.pem other.pem >/dev/null 2>&1; then fail "a private key was written over"; fi
cmp -s key.pem key.before || fail "the private key changed"

# make: every file below the directory with its hash and size, '/' paths, sorted; the
# finisher's own names left out; the removals given; natively the run bits after the files.
mkdir -p app/sub "app/with blank"
printf 'hello' > app/a.txt
printf 'b' > "app/with blank/b.bin"
printf 'c' > app/sub/c.dll
printf 'x' > "app/$finisher"
printf 'old.dll\r\nsub/gone.dll\n' > removals.txt
chmod 755 app/a.txt
tool make app 2.10.0 release.list removals.txt >/dev/null 2>make.err
runnable=
[ -n "${run##wine *}" ] && runnable="run a.txt"
{
  cat <<END
finisher release 1
version 2.10.0
file 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 5 a.txt
file 2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6 1 sub/c.dll
file 3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d 1 with blank/b.bin
END
  [ -z "$runnable" ] || echo "$runnable"
  printf 'remove old.dll\nremove sub/gone.dll\n'
} > expected.list
cmp -s release.list expected.list || { diff expected.list release.list; fail "the list is not as expected"; }
grep -q "$finisher" make.err || fail "the finisher's leaving out is not told"
if tool make app 2.x bad.list >/dev/null 2>&1; then fail "a version that is no dotted numbers was taken"; fi
# --exclude, repeatable: a glob without '/' matches a name at any depth, one with '/' the
# path from the directory on; a folder left out takes what is below it.
mkdir -p app/cache/deep app/sub/cache
printf 'x' > app/cache/deep/x.tmp
printf 'y' > app/sub/cache/y
printf 'z' > app/sub/z.log
tool make app 2.10.0 excluded.list removals.txt --exclude cache --exclude 'sub/*.log' >/dev/null 2>&1 ||
  fail "make with --exclude failed"
cmp -s excluded.list expected.list || { diff expected.list excluded.list; fail "--exclude left in or took out too much"; }
rm -rf app/cache app/sub/cache app/sub/z.log
# Natively, links: one to a folder (a virtual environment's lib64) or one that leaves the
# directory is refused, named, with the way out; --exclude takes it out.
if [ -n "${run##wine *}" ]; then
  mkdir -p app/lib outside
  ln -s lib app/lib64
  if tool make app 2.10.0 linked.list 2>link.err >/dev/null; then fail "a link to a folder was listed"; fi
  grep -q 'lib64.*--exclude' link.err || { cat link.err; fail "the link to a folder is not named"; }
  tool make app 2.10.0 linked.list --exclude lib64 >/dev/null 2>&1 || fail "--exclude did not take the link out"
  rm app/lib64
  printf s > outside/secret
  ln -s ../outside/secret app/escape
  if tool make app 2.10.0 linked.list 2>link.err >/dev/null; then fail "a link that leaves the directory was listed"; fi
  grep -q 'leaves the directory: "escape"' link.err || { cat link.err; fail "the link out is not named"; }
  rm -r app/escape outside
  # A link to a file inside is listed as its text (format 2), through a chain too; its
  # file is listed once, at its own path, and publish serves no bytes for a link.
  printf 'library' > app/lib/libx.so.1
  ln -s libx.so.1 app/lib/libx.so
  ln -s ../lib/libx.so app/sub/x
  tool make app 2.10.0 linked.list 2>/dev/null >make.out || fail "make refused links inside the directory"
  head -n 1 linked.list | grep -qx "finisher release 2" || fail "a list with links is not of format 2"
  grep -qxF "$(printf 'link lib/libx.so\tlibx.so.1')" linked.list || { cat linked.list; fail "a link is not listed as its text"; }
  grep -qxF "$(printf 'link sub/x\t../lib/libx.so')" linked.list || fail "a link to a link is not listed"
  grep -q ' 7 lib/libx.so.1$' linked.list || fail "the linked file is not listed"
  grep -q '2 links' make.out || { cat make.out; fail "make does not count the links"; }
  tool publish app 2.10.0 linked removals.txt >/dev/null 2>&1 || fail "publish of links failed"
  [ "$(ls linked | wc -l)" = "$(( $(grep -c '^file ' linked/release.list) + 1 ))" ] || fail "publish served a link's bytes"
  # Neither an absolute text (it breaks where the application is installed elsewhere)
  # nor a link to a file left out.
  ln -s "$PWD/app/lib/libx.so.1" app/absolute
  if tool make app 2.10.0 bad.list 2>link.err >/dev/null; then fail "an absolute link was listed"; fi
  grep -q 'link "absolute".*relative' link.err || { cat link.err; fail "the absolute link is not named"; }
  if tool make app 2.10.0 bad.list --exclude absolute --exclude libx.so.1 2>link.err >/dev/null; then
    fail "a link to a file left out was listed"
  fi
  grep -q 'link "lib/libx.so".*no file of the release' link.err || { cat link.err; fail "the dangling link is not named"; }
  rm -r app/absolute app/lib app/sub/x linked
fi
# A list and a keys file for one application: its name after the version, and above the key.
tool make app 2.10.0 named.list --application "My Editor" >/dev/null 2>&1
sed -n 3p named.list | grep -qx "application My Editor" || fail "the list does not name its application"
[ "$(sed 3d named.list)" = "$(cat expected.list | grep -v '^remove')" ] || fail "naming the application changed the list"
tool keygen named.pem named.pub --application "My Editor" >/dev/null
head -n 1 named.pub | grep -qx "application My Editor" || fail "the keys do not name their application"
sed 1d named.pub | openssl pkey -pubin -noout || fail "OpenSSL cannot read the named keys' key"
if tool make app 2.10.0 bad.list --application "" >/dev/null 2>&1; then fail "an empty application's name was taken"; fi

# sign and verify, both ways.
tool sign key.pem release.list release.sig >/dev/null
openssl dgst -sha256 -verify public.pem -signature release.sig release.list >/dev/null ||
  fail "OpenSSL does not verify the tool's signature"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out openssl.pem 2>/dev/null
openssl pkey -in openssl.pem -pubout -out openssl.pub
openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem
openssl ec -in sec1.pem -pubout -out sec1.pub 2>/dev/null
openssl dgst -sha256 -sign openssl.pem -out openssl.sig release.list
cat public.pem openssl.pub > trusted.pem
tool verify trusted.pem release.list openssl.sig >/dev/null || fail "the tool does not verify OpenSSL's signature"
tool verify openssl.pub release.list release.sig >/dev/null && fail "verified by a key that did not sign"
tool sign sec1.pem release.list sec1.sig >/dev/null
openssl dgst -sha256 -verify sec1.pub -signature sec1.sig release.list >/dev/null ||
  fail "a list signed with an EC PRIVATE KEY does not verify"
printf 'remove x\n' >> release.list
tool verify trusted.pem release.list release.sig >/dev/null && fail "a changed list verified"

# publish: the list as make writes it, and each listed file's bytes under its SHA-256, no
# folders; published again, a file there already under its hash is kept as it is, one
# damaged there written again, and the earlier releases' files stay.
rm -rf app/$finisher
tool make app 2.10.0 made.list removals.txt >/dev/null 2>&1
tool publish app 2.10.0 out removals.txt >/dev/null 2>&1 || fail "publish failed"
cmp -s out/release.list made.list || fail "publish wrote another list than make"
for hash in $(awk '$1 == "file" { print $2 }' made.list); do
  [ "$(openssl dgst -sha256 -r "out/$hash" | cut -c1-64)" = "$hash" ] || fail "out/$hash does not hold its bytes"
done
[ "$(ls out | wc -l)" = 4 ] || fail "publish wrote more than the list and its 3 files: $(ls out)"
kept=$(ls -i out/2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6)
printf 'Xhello' > out/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824  # damaged
printf 'b 2' > "app/with blank/b.bin"
tool publish app 2.11.0 out removals.txt >/dev/null 2>&1 || fail "the second publish failed"
[ "$(ls -i out/2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6)" = "$kept" ] ||
  fail "an unchanged file was written again"
[ "$(cat out/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824)" = hello ] ||
  fail "a damaged file was kept"
[ -f out/3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d ] || fail "the earlier release's file is gone"
grep -q "^version 2.11.0$" out/release.list || fail "the second list is not the new version's"
[ "$(ls out | wc -l)" = 5 ] || fail "the second publish left: $(ls out)"
# A channel's folder in a site not made yet: its folders are made.
tool publish app 2.11.0 site/beta removals.txt >/dev/null 2>&1 || fail "publish into a new site's channel failed"
cmp -s site/beta/release.list out/release.list || fail "the new channel's list is not the release's"

# publish --previous: a file that compresses is served compressed too, and for each
# earlier version that a previous release lists, a patch smaller still; the list names
# each with its size and SHA-256 (and still verifies as format 1); zstd's own command
# makes the files from them; published again, they are kept.
mkdir -p v1 v2
seq 1 20000 > v1/log.txt
seq 1 20000 | sed 's/^10000$/changed/' > v2/log.txt
tool publish v1 1.0 rel1 >/dev/null 2>&1 || fail "publish of 1.0 failed"
tool publish v2 2.0 rel2 --previous rel1 >/dev/null 2>&1 || fail "publish with --previous failed"
h1=$(awk '$1 == "file" { print $2 }' rel1/release.list)
h2=$(awk '$1 == "file" { print $2 }' rel2/release.list)
head -1 rel2/release.list | grep -qx "finisher release 1" || fail "the served forms changed the list's format"
zst_size=$(awk -v h="$h2" '$1 == "zst" && $2 == h { print $3 }' rel2/release.list)
patch_size=$(awk -v a="$h1" -v b="$h2" '$1 == "patch" && $2 == a && $3 == b { print $4 }' rel2/release.list)
[ -n "$zst_size" ] && [ -n "$patch_size" ] || fail "no zst or patch line: $(cat rel2/release.list)"
[ "$patch_size" -lt "$zst_size" ] && [ "$zst_size" -lt "$(wc -c < v2/log.txt)" ] ||
  fail "not smaller: patch $patch_size, compressed $zst_size"
[ "$(wc -c < "rel2/$h2.zst")" = "$zst_size" ] || fail "the compressed file is not its listed size"
zstd -q -d -c "rel2/$h2.zst" | cmp -s - v2/log.txt || fail "zstd does not make the file from its compressed form"
zstd -q -d -c --long=31 --patch-from=v1/log.txt "rel2/$h1-$h2.patch" | cmp -s - v2/log.txt ||
  fail "zstd does not make the file from the patch"
kept=$(ls -i "rel2/$h1-$h2.patch" "rel2/$h2.zst")
tool publish v2 2.0 rel2 --previous rel1 >/dev/null 2>&1 || fail "publish again with --previous failed"
[ "$(ls -i "rel2/$h1-$h2.patch" "rel2/$h2.zst")" = "$kept" ] || fail "a served form was written again"
if tool make v2 2.0 x.list --previous rel1 >/dev/null 2>&1; then fail "make took --previous"; fi

echo "release tool: OpenSSL's formats both ways"
