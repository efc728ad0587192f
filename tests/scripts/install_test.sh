#!/usr/bin/env bash
# `make install` and `make uninstall`, run for real inside a private mount
# namespace whose /opt, /usr/share/applications, /usr/share/icons and
# /usr/share/polkit-1/actions are fresh tmpfs mounts, so the machine itself
# is never touched.
#   tests/scripts/install_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)

exec unshare -m --propagation private bash -s "$top" "$build" <<'INNER'
set -euo pipefail
top=$1 build=$2
# (polkit-1/actions comes with pkexec, deps/app.apt.)
for d in /opt /usr/share/applications /usr/share/icons /usr/share/polkit-1/actions; do
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bundle=/opt/marrowby/Marrowby.app
entry=/usr/share/applications/cn.org.fenmoor.marrowby.desktop
icon=/usr/share/icons/hicolor/scalable/apps/cn.org.fenmoor.marrowby.svg
policy=/usr/share/polkit-1/actions/cn.org.fenmoor.marrowby.vpn.policy
# Files of others beside ours must survive both directions.
mkdir -p /opt/other && echo keep >/opt/other/file
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true\n' >/usr/share/applications/other.desktop

# Installing twice replaces the bundle in place and leaves nothing beside it.
for round in 1 2; do
  "$top/scripts/install.sh" install "$build" >/dev/null
  [[ -x "$bundle/Contents/MacOS/Marrowby" && -f "$bundle/Contents/Info.plist" && -f "$bundle/Contents/Resources/index.html" ]] \
    || fail "round $round: the bundle is incomplete"
  [[ "$(ls -A /opt/marrowby)" == "Marrowby.app" ]] || fail "round $round: left beside the bundle: $(ls -A /opt/marrowby)"
done
cmp -s "$build/Marrowby.app/Contents/MacOS/Marrowby" "$bundle/Contents/MacOS/Marrowby" || fail "the executable differs from the build's"

# Root owns every installed file, and nobody else can change one.
[[ -z "$(find /opt/marrowby "$entry" "$icon" "$policy" ! -user root -o ! -group root)" ]] || fail "a file is not root's"
[[ -z "$(find /opt/marrowby "$entry" "$icon" "$policy" -perm /022)" ]] || fail "a file is writable by group or others"
[[ "$(stat -c %a "$bundle/Contents/MacOS/Marrowby")" == 755 ]] || fail "the executable is not 0755"

# The launcher passes the freedesktop checker and starts the installed program.
desktop-file-validate "$entry" || fail "desktop-file-validate refused the launcher"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[[ "$exec_line" == "$bundle/Contents/MacOS/Marrowby" ]] || fail "Exec= is $exec_line"
[[ "$(sed -n 's/^Icon=//p' "$entry")" == "$(basename "$icon" .svg)" ]] || fail "Icon= does not name the installed icon"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$icon" || fail "the icon is not well-formed SVG"
# The VPN's administrator prompt names the installed program.
grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$bundle/Contents/MacOS/Marrowby</annotate>" "$policy" \
  || fail "the polkit action does not name the installed program"

# The installed program runs on its own (no library found through the
# bundle): it checks an archive of its own installed bundle.
if readelf -d "$bundle/Contents/MacOS/Marrowby" | grep -Eq 'RPATH|RUNPATH'; then fail "the executable carries a library search path"; fi
(cd /opt/marrowby && zip -qr "$work/installed.zip" Marrowby.app)
out=$("$bundle/Contents/MacOS/Marrowby" --validate-archive "$work/installed.zip") || fail "the installed program failed: $out"
[[ "$out" == "Archive safety checks passed." ]] || fail "the installed program said: $out"

# Uninstalling removes exactly what was installed.
"$top/scripts/install.sh" uninstall >/dev/null
for f in /opt/marrowby "$entry" "$icon" "$policy"; do [[ ! -e "$f" ]] || fail "$f is left after uninstall"; done
[[ -f /opt/other/file && -f /usr/share/applications/other.desktop ]] || fail "uninstall removed another program's files"
"$top/scripts/install.sh" uninstall >/dev/null || fail "a second uninstall failed"
echo "installed, reinstalled and removed"
INNER
