#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test services need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libimgui-dev libstb-dev libglfw3-dev libgl-dev
  libfontconfig-dev fonts-dejavu-core
  libfftw3-dev libboost-dev libebur128-dev
  # libsoundio is the macOS device layer; here only its headers, for that layer's type check.
  libsoundio-dev
  libpulse-dev libx11-dev libxrandr-dev libxdamage-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  clang-16 libc++-16-dev libc++abi-16-dev
  libsndfile1-dev sndfile-programs sox
  ffmpeg
  libcli11-dev nlohmann-json3-dev
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber dbus-daemon
  xvfb x11-utils xdotool imagemagick
  libinih-dev xdg-user-dirs
  libsystemd-dev
  libsoxr-dev
  librsvg2-bin desktop-file-utils appstream lintian dpkg-dev file python3
  python3-numpy
  python3-scipy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
