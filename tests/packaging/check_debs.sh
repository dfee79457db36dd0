#!/usr/bin/env bash
# Makes the Debian packages from the build tree with cpack, checks their
# metadata and contents with dpkg-deb, unpacks them into a scratch root, runs
# the tools and builds the example hosts from there, and runs lintian (no
# error allowed; warnings are printed). Exits 77 (skipped) without the
# Debian tools.
#   check_debs.sh BUILD_DIR EXAMPLES_DIR WORK VERSION
set -euo pipefail
# grep -q stops reading at the first match; under pipefail the producer's
# SIGPIPE would then fail the pipeline. This grep reads its whole input.
quiet_grep() { grep "$@" >/dev/null; }
build="$1"; examples="$2"; work="$3"; version="$4"
for tool in dpkg-deb dpkg-shlibdeps file lintian; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/deps.sh --package)"; exit 77; }
done
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debver="$version-1"
lib="$work/out/libtarvo-push1_${debver}_amd64.deb"
dev="$work/out/libtarvo-push-dev_${debver}_amd64.deb"
tools="$work/out/tarvo-push-tools_${debver}_amd64.deb"
py="$work/out/python3-tarvo-push_${debver}_all.deb"
for deb in "$lib" "$dev" "$tools" "$py"; do [ -f "$deb" ] || fail "no $(basename "$deb")"; done
[ "$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 4 ] || fail "expected exactly four packages"

# Metadata.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$lib" "$dev" "$tools" "$py"; do
  [ "$(field "$deb" Version)" = "$debver" ] || fail "$(basename "$deb"): version $(field "$deb" Version)"
  field "$deb" Description | quiet_grep . || fail "$(basename "$deb"): no description"
done
[ "$(field "$lib" Section)" = libs ] || fail "libtarvo-push1 section"
[ "$(field "$dev" Section)" = libdevel ] || fail "libtarvo-push-dev section"
field "$lib" Depends | quiet_grep 'libc6 (>=' || fail "libtarvo-push1: no shlibdeps dependencies"
field "$dev" Depends | quiet_grep -F "libtarvo-push1 (= $debver)" || fail "libtarvo-push-dev does not depend on libtarvo-push1"
field "$tools" Depends | quiet_grep -F "libtarvo-push1 (= $debver)" || fail "tarvo-push-tools does not depend on libtarvo-push1"
field "$tools" Depends | quiet_grep 'libc6 (>=' || fail "tarvo-push-tools: no shlibdeps dependencies"
field "$py" Depends | quiet_grep -F "libtarvo-push1 (= $debver)" || fail "python3-tarvo-push does not depend on libtarvo-push1"
field "$py" Depends | quiet_grep -E '(^|, )python3($|,| )' || fail "python3-tarvo-push does not depend on python3"
[ "$(field "$py" Architecture)" = all ] || fail "python3-tarvo-push is not Architecture: all"
[ "$(field "$py" Section)" = python ] || fail "python3-tarvo-push section"
dpkg-deb --info "$lib" shlibs | quiet_grep '^libtarvo_push 1 libtarvo-push1' || fail "libtarvo-push1: no shlibs"

# Contents: each file in exactly the package that should hold it.
contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./||'; }
has() { contents "$1" | quiet_grep -E "$2" || fail "$(basename "$1") lacks $2"; }
lacks() { ! contents "$1" | quiet_grep -E "$2" || fail "$(basename "$1") holds $2"; }
has "$lib" "^usr/lib/(.*/)?libtarvo_push\.so\.1$"
has "$lib" "^usr/lib/(.*/)?libtarvo_push\.so\.$version$"
lacks "$lib" "include/|\.so$|cmake|pkgconfig|bin/"
for header in push.h push_c.h export.h version.h; do has "$dev" "^usr/include/tarvo/$header$"; done
has "$dev" "^usr/lib/(.*/)?libtarvo_push\.so$"
has "$dev" "^usr/lib/(.*/)?cmake/TarvoPush/TarvoPushConfig\.cmake$"
has "$dev" "^usr/lib/(.*/)?pkgconfig/tarvo_push\.pc$"
lacks "$dev" "\.so\.[0-9]|bin/"
has "$dev" "^usr/share/man/man3/libtarvo-push\.3\.gz$"
for example in CMakeLists.txt basic_host/main.cpp receive/main.cpp c_host/main.c common/handler_base.h; do
  has "$dev" "^usr/share/doc/libtarvo-push-dev/examples/$example$"
done
# The API reference: the index and a page of the client and of the C header.
for page in index.html classtarvo_1_1PushClient.html push__c_8h.html; do
  has "$dev" "^usr/share/doc/libtarvo-push-dev/html/$page$"
done
lacks "$tools" "/html/"
for tool in tarvo-push tarvo-push-emulator; do
  has "$tools" "^usr/bin/$tool$"
  has "$tools" "^usr/share/man/man1/$tool\.1\.gz$"
done
for guide in README.md CLI.md EMULATOR.md changelog.gz; do
  has "$tools" "^usr/share/doc/tarvo-push-tools/$guide$"
done
has "$tools" "^usr/lib/systemd/system/tarvo-push-emulator\.service$"
lacks "$tools" "\.so|include/|python3|/etc/systemd|\.wants/"
for file in __init__.py client.py py.typed; do
  has "$py" "^usr/lib/python3/dist-packages/tarvo_push/$file$"
done
has "$py" "^usr/share/doc/python3-tarvo-push/examples/receive\.py$"
lacks "$py" "\.so|bin/|\.pyc$"
for deb in "$lib" "$dev" "$tools" "$py"; do
  package="$(field "$deb" Package)"
  has "$deb" "^usr/share/doc/$package/copyright$"
done

# Unpacked: stripped binaries, the license named, the tools' version.
root="$work/root"
for deb in "$lib" "$dev" "$tools" "$py"; do dpkg-deb -x "$deb" "$root"; done
for binary in "$root"/usr/lib/*/libtarvo_push.so.$version "$root"/usr/lib/libtarvo_push.so.$version \
  "$root/usr/bin/tarvo-push" "$root/usr/bin/tarvo-push-emulator"; do
  [ -e "$binary" ] || continue
  readelf -S "$binary" | quiet_grep -E '\.debug_|\.symtab' && fail "$binary is not stripped"
  echo "stripped $(basename "$binary"): $(stat -c %s "$binary") bytes"
done
grep -q '^License: Apache-2.0' "$root/usr/share/doc/libtarvo-push1/copyright" || fail "the license is not named"
[ "$("$root/usr/bin/tarvo-push" --version)" = "tarvo-push $version" ] || fail "tarvo-push --version"
[ "$("$root/usr/bin/tarvo-push-emulator" --version)" = "tarvo-push-emulator $version" ] ||
  fail "tarvo-push-emulator --version"
loaded="$(ldd "$root/usr/bin/tarvo-push" | awk '/libtarvo_push\.so\.1/ { print $3 }')"
case "$(readlink -f "$loaded")" in
  "$(readlink -f "$root")"/usr/lib/*) ;;
  *) fail "the unpacked tarvo-push loads '$loaded', not the unpacked library" ;;
esac
grep -q "^Version: $version$" "$(find "$root" -name tarvo_push.pc)" || fail "pkg-config version"
# The Python package from the unpacked tree loads the unpacked library.
if command -v /usr/bin/python3 >/dev/null; then
  unpacked_lib="$(find "$root/usr/lib" -name "libtarvo_push.so.1" | head -1)"
  [ "$(TARVO_PUSH_LIBRARY="$unpacked_lib" PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import tarvo_push; print(tarvo_push.version())')" = "$version" ] || fail "the packaged Python package"
fi

# A host built against the unpacked packages runs against them: it reports
# the packaged version and exits non-zero when registration fails (nothing
# listens on port 1).
"$(dirname "$0")/build_examples.sh" "$examples" "$root/usr" "$work"
for host in "$work/cmake-consumer/basic_host" "$work/pkgconfig-consumer/basic_host"; do
  if "$host" 127.0.0.1:1 >"$work/basic_host.log" 2>&1; then fail "$host exited 0 after a failed registration"; fi
  grep -qF "tarvo push library $version (header $version)" "$work/basic_host.log" || fail "$host: version line"
  grep -q "onRegisterDevice NetworkError" "$work/basic_host.log" || fail "$host: result line"
done

# The man pages, as a reader sees them.
for page in usr/share/man/man1/tarvo-push.1.gz usr/share/man/man1/tarvo-push-emulator.1.gz \
  usr/share/man/man3/libtarvo-push.3.gz; do
  "$(dirname "$0")/check_man_page.sh" "$root/$page" || fail "$page"
done
# The unit is installed disabled and starts the packaged emulator.
quiet_grep '^ExecStart=/usr/bin/tarvo-push-emulator ' "$root/usr/lib/systemd/system/tarvo-push-emulator.service" ||
  fail "the unit does not start /usr/bin/tarvo-push-emulator"
dpkg-deb -e "$tools" "$work/tools-control"
[ ! -e "$work/tools-control/postinst" ] || fail "tarvo-push-tools has a postinst (the unit is to stay disabled)"

lintian --tag-display-limit 0 "$lib" "$dev" "$tools" "$py" >"$work/lintian.log" 2>&1 || true
grep -E '^[WIN]: ' "$work/lintian.log" || true
if grep -E '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
if grep -E 'no-manual-page' "$work/lintian.log"; then fail "lintian finds a program without a man page"; fi
echo "packages ok: $(cd "$work/out" && ls -1 ./*.deb | tr '\n' ' ')"
