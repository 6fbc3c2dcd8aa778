#!/usr/bin/env bash
# Installs the Debian 12 packages the tool, its stand-in node and its tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkgconf g++ clang-14 libclang-rt-14-dev
  qt6-base-dev qt6-qpa-plugins libqt6test6 libgl-dev libxcb1-dev
  qt6-base-private-dev  # the pane tests turn accessibility on through Qt's platform accessibility
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libsqlite3-dev
  libevent-dev libhttp-parser-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils openbox wmctrl xdotool imagemagick
  fonts-noto-color-emoji fonts-dejavu-core fontconfig
  desktop-file-utils lintian file
  python3  # the test run's report of the slowest tests
  scdoc man-db appstream  # the manual page: built with scdoc, checked with man; appstreamcli
  dbus at-spi2-core  # a session bus and the accessibility bus, as on a desktop (test-under-load.sh)
  # A desktop's own packages, so the tests meet what users have: libdbus's
  # autolaunch of a session bus from the X display, Qt's Wayland platform
  # under a headless compositor, and Qt's translations.
  dbus-x11 weston qt6-wayland qt6-translations-l10n
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
