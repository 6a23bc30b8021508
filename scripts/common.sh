# shellcheck shell=bash disable=SC2034 # sourced: its lists and $build are for the scripts that source it
# Shared by the scripts: the Debian packages each task needs, installing what is
# missing, and building a CMake preset. Sourced, not run.

# Building and running the piece and its capture tool; ffmpeg makes the capture's videos.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libsdl1.2-compat-dev libgl-dev libglu1-mesa-dev libegl-dev libgl1-mesa-dri libegl-mesa0
  libpng-dev libcli11-dev libx11-dev ffmpeg
)
# Building and running the tests: the above, plus test libraries, an X server, and
# setfacl for the capture's ACL test.
test_packages=(
  "${run_packages[@]}"
  libgtest-dev libgmock-dev libssl-dev libbenchmark-dev libsndfile1-dev
  xvfb xauth x11-utils libxtst-dev libxdamage-dev xdotool imagemagick parallel
  openssh-server openssh-client acl procps
)

# swarmsong-live's tests: a real RTMP server (nginx with Debian's RTMP module), a real SRT
# listener (srt-live-transmit) and a real browser (Chromium, driven by node, with
# ImageMagick to look at its screenshot), and systemd-analyze for its unit.
live_test_packages=(nginx-light libnginx-mod-rtmp srt-tools chromium nodejs imagemagick python3 bc iproute2 systemd)

# The benchmarks: the above, valgrind to count instructions, an X server for the live
# program, and /usr/bin/time for bench/capture/quality.sh.
bench_packages=(libbenchmark-dev valgrind xvfb time)

# CI's check of the render farm's shell scripts.
lint_packages=(shellcheck)

# scripts/stress-test alone: something to keep the cores busy while the tests run.
stress_packages=(stress-ng)

# Installs whichever of the named packages are missing; sudo only when not root.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "These Debian packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and there is no sudo here: install them as root" >&2
      echo "(su -c 'apt-get install ${missing[*]}'), or run this script as root." >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds preset $1 of CMakePresets.json, which gives each build its folder
# and its type, and sets build to that folder; the targets after it, when named, else
# all. A warning stops only the ci preset's build: a warning that a newer compiler adds
# should not stop someone who only wants to run the piece.
# The run and test presets share build/, the tests added to the same objects. Once the
# tree holds the tests, the run preset keeps them there (configured as it is, the tree
# would drop them and ctest find none) and builds only the programs.
build_preset() {
  local preset=$1
  shift
  build=$(cmake -DPRESET="$preset" -P cmake/PresetBinaryDir.cmake) || return 1
  local targets=("$@")
  if [ "$preset" = run ] && grep -qsx 'SWARMSONG_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
    preset="test"
    [ ${#targets[@]} -gt 0 ] || targets=(swarmsong swarmsong-capture)
  fi
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build --preset "$preset" -j "$(nproc)" ${targets[0]:+--target "${targets[@]}"}
}
