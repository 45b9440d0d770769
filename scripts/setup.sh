#!/usr/bin/env bash
# Installs what Brivana needs on a Debian 12 machine and builds it.
#   scripts/setup.sh            build the application into build/
#   scripts/setup.sh --test     also build the testing configuration (build-test/) and the fuzzers (build-fuzz/)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-app}

packages=(
  cmake make g++ pkg-config dpkg-dev file
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6opengl6-dev
  libx11-dev libxtst-dev libxi-dev libbrotli-dev brotli nlohmann-json3-dev
  libcpp-httplib-dev libsqlite3-dev libssl-dev sqlite3
  fonts-dejavu-core
)
if [ "$mode" = --test ]; then
  packages+=(
    googletest libgtest-dev libgmock-dev
    clang-14 libclang-rt-14-dev clang-format
    xvfb xauth xdotool x11-utils x11-xkb-utils
    # a second master device plays the person at the computer in the local input tests
    xinput
    # a real relay (TURN) on loopback for the relay tests
    coturn
    # real window managers and a full-screen program for the control bar tests
    openbox xfwm4 mutter dbus-daemon wmctrl xterm
    # real programs to type into: a GTK entry (zenity) and xterm
    zenity
    chromium
    iproute2
  )
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)

# Configures a build folder once; later builds regenerate it by themselves when a CMake file changes.
configure() {
  local dir=$1; shift
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

if [ "$mode" = --test ]; then
  # A linked node_modules (a second work tree sharing one install) is left as it is.
  if [ ! -L node_modules ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; }; then
    npm ci --no-audit --no-fund
  fi
  configure build-test -DBRIVANA_TESTING=ON -DBUILD_TESTING=ON
  cmake --build build-test -j"$jobs"
  configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBRIVANA_FUZZ=ON -DBRIVANA_BUILD_APP=OFF -DBRIVANA_BUILD_SERVER=OFF -DBUILD_TESTING=OFF
  cmake --build build-fuzz -j"$jobs" --target batch_reader_fuzz
  # The normal build too: the tests check that it offers no debugging port.
  configure build -DBUILD_TESTING=OFF
  cmake --build build -j"$jobs" --target brivana
else
  configure build -DBUILD_TESTING=OFF
  cmake --build build -j"$jobs" --target brivana brivana-server
fi
