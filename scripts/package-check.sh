#!/usr/bin/env bash
# Builds the .deb (scripts/package.sh) and checks it: its control fields and contents, that its
# dependencies resolve, lintian (findings listed in packaging/linux/lintian-accepted.txt are
# reported, any other warning or error fails), the unpacked tree (scripts/check-install-tree.sh),
# the package installed by dpkg into a scratch root with its own database, the installed binary
# started there to its first window under Xvfb, and its removal. Changes nothing on the host.
#   package-check.sh [BUILD_DIR]    (default: build-package)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
section() { printf '\n== package check: %s\n' "$*"; }
failed=()
fail() { echo "FAILED: $*"; failed+=("$*"); }

section "build"
deb=$("$root/scripts/package.sh" "$dir" | sed -n 's/^package: //p')
echo "$deb ($(du -h "$deb" | cut -f1))"

section "control"
dpkg-deb -f "$deb" Package Version Architecture Installed-Size Section Priority Maintainer Depends Recommends
depends=$(dpkg-deb -f "$deb" Depends)
# dpkg-shlibdeps found the libraries the program links (a few that name them), and the
# plugins it loads at run time are there too.
for lib in libc6 libqt6widgets6 libqt6pdfwidgets6 libqt6svg6 libsodium23 libsecret-1-0 libzip4; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done

section "contents"
listing=$(dpkg-deb -c "$deb")
awk '$1 !~ /^d/ { print $1, $2, $3, $6 }' <<<"$listing"
awk '$2 != "root/root" { bad = 1; print "not owned by root: " $6 } END { exit bad }' <<<"$listing" || fail "files not owned by root"
awk '$6 !~ /^\.\/(usr\/.*)?$/ { bad = 1; print "outside /usr: " $6 } END { exit bad }' <<<"$listing" || fail "files outside /usr"

section "dependencies resolve"
if apt-get install --simulate --no-install-recommends "$deb" >"$scratch/apt.log" 2>&1; then
  grep -E '^(Inst|Conf) ' "$scratch/apt.log" | grep -v ' murravo ' | sed 's/^/would also install: /' || true
  echo "apt resolves every dependency"
else
  cat "$scratch/apt.log"; fail "apt cannot resolve the dependencies"
fi

section "lintian"
accepted_file=$root/packaging/linux/lintian-accepted.txt
declare -A accepted=()
while read -r tag _; do [ -n "$tag" ] && accepted[$tag]=1; done < <(sed 's/#.*//' "$accepted_file")
# Exit 1 means it found errors (judged below); 2 means it could not check the package at all.
lintian_rc=0
findings=$(lintian --tag-display-limit 0 --display-level '>=pedantic' "$deb" 2>"$scratch/lintian.err") || lintian_rc=$?
if [ "$lintian_rc" -gt 1 ]; then
  cat "$scratch/lintian.err"; fail "lintian did not run"
fi
while IFS= read -r line; do
  [ -n "$line" ] || continue
  # "X: murravo: tag-name [details]"
  level=${line%%:*} tag=$(awk '{ print $3 }' <<<"$line")
  if [ -n "${accepted[$tag]:-}" ]; then
    echo "accepted  $line"
  elif [ "$level" = E ] || [ "$level" = W ]; then
    echo "NEW       $line"; fail "lintian: $tag"
  else
    echo "note      $line"
  fi
done <<<"$findings"
[ -n "$findings" ] || echo "lintian: no findings"

section "installed into a scratch root"
# dpkg installs into a root of its own with its own database, so the host's packages and files
# stay as they are; the libraries the package depends on are the host's, hence --force-depends.
sysroot=$scratch/root
mkdir -p "$sysroot/var/lib/dpkg/info" "$sysroot/var/lib/dpkg/updates"
touch "$sysroot/var/lib/dpkg/status" "$sysroot/var/lib/dpkg/available"
sdpkg() { dpkg --root="$sysroot" --log=/dev/null --force-depends --force-script-chrootless "$@"; }
if sdpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  sdpkg -s murravo | grep -E '^(Status|Version):'
  [ "$(dpkg-query --admindir="$sysroot/var/lib/dpkg" -W -f='${db:Status-Abbrev}' murravo 2>/dev/null)" = "ii " ] || fail "not installed"
else
  cat "$scratch/dpkg.log"; fail "dpkg could not install the package"
fi
"$root/scripts/check-install-tree.sh" "$sysroot/usr" --stripped || fail "installed tree"

section "first window of the installed program"
shot=$dir/package-first-window.png
"$root/scripts/first-window.sh" "$scratch/root/usr/bin/murravo" "$shot" \
  "$scratch/root/usr/share/applications/com.brindleoak.murravo.desktop" || fail "first window"

section "removed from the scratch root"
if sdpkg -r murravo >"$scratch/dpkg.log" 2>&1; then
  left=$(find "$sysroot" -path "$sysroot/var" -prune -o -type f -print)
  if [ -n "$left" ]; then echo "$left"; fail "files left after removal"; else echo "no file of the package is left"; fi
else
  cat "$scratch/dpkg.log"; fail "dpkg could not remove the package"
fi

section "result"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'package check failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "package check passed: $deb"
