#!/usr/bin/env bash
# Installs the bundle built in BUILD_DIR for every user of this machine, or
# removes exactly what an installation put there. Needs root.
#   scripts/install.sh install [BUILD_DIR]    (default: build)
#   scripts/install.sh uninstall
# What an installation consists of:
#   /opt/marrowby/Marrowby.app                                 the bundle, root-owned
#   /usr/share/applications/cn.org.fenmoor.marrowby.desktop    the launcher
#   /usr/share/icons/hicolor/scalable/apps/cn.org.fenmoor.marrowby.svg
#   /usr/share/polkit-1/actions/cn.org.fenmoor.marrowby.vpn.policy
#                                                  the VPN's administrator prompt
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
action=${1:?install or uninstall}
build=${2:-build}
[[ "$build" = /* ]] || build="$top/$build"

folder=/opt/marrowby
bundle=$folder/Marrowby.app
id=cn.org.fenmoor.marrowby
entry=/usr/share/applications/$id.desktop
icon=/usr/share/icons/hicolor/scalable/apps/$id.svg
policy=/usr/share/polkit-1/actions/$id.vpn.policy

if (( EUID != 0 )); then
  echo "Installing Marrowby needs root: it writes $folder and /usr/share." >&2
  exit 1
fi

case "$action" in
install)
  source_bundle=$build/Marrowby.app
  if [[ ! -x "$source_bundle/Contents/MacOS/Marrowby" || ! -f "$source_bundle/Contents/Info.plist" ]]; then
    echo "No built bundle at $source_bundle; build it first (scripts/build.sh)." >&2
    exit 1
  fi
  install -d -m 0755 -o root -g root "$folder"
  # The new bundle is assembled beside the old one and swapped in by rename,
  # so a running copy never sees a half-written bundle. Everything is owned
  # by root and writable by root only: the updater then takes its elevated
  # path, and no user can change what every user runs.
  staging=$(mktemp -d "$folder/.Marrowby-install-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp -R --no-dereference --preserve=mode,timestamps -- "$source_bundle" "$staging/Marrowby.app"
  chown -R root:root "$staging/Marrowby.app"
  chmod -R u+rwX,go+rX,go-w "$staging/Marrowby.app"
  if [[ -e "$bundle" ]]; then mv -- "$bundle" "$staging/previous.app"; fi
  mv -- "$staging/Marrowby.app" "$bundle"
  install -D -m 0644 -o root -g root "$top/app/main/$id.desktop" "$entry"
  install -D -m 0644 -o root -g root "$top/app/main/$id.svg" "$icon"
  install -D -m 0644 -o root -g root "$top/helper/polkit/$id.vpn.policy" "$policy"
  echo "Installed Marrowby at $bundle."
  ;;
uninstall)
  rm -rf -- "$bundle"
  rm -f -- "$entry" "$icon" "$policy"
  # The folder goes only when nothing else is left in it (a backup the
  # updater could not restore stays, with its folder).
  if [[ -d "$folder" ]]; then rmdir --ignore-fail-on-non-empty -- "$folder"; fi
  echo "Removed Marrowby from $folder."
  ;;
*)
  echo "usage: scripts/install.sh install [BUILD_DIR] | uninstall" >&2
  exit 2
  ;;
esac
