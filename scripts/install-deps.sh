#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the application need.
# Idempotent: packages already present are skipped, so a warm machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev
  libgtest-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libnotify-dev webkit2gtk-driver
  clang libclang-rt-14-dev clang-tidy-14
  yt-dlp ffmpeg minisign openssl python3 xvfb xauth xdg-utils dbus-daemon
  desktop-file-utils appstream xclip xdotool x11-utils
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another source than Debian (its npm then conflicts with Debian's).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
