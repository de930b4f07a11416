# Sourced by the scripts: the Debian packages that each job needs, and how to get them.
#
#   require_packages "${BUILD_PACKAGES[@]}" another-package

# All that the default preset configures and builds with.
BUILD_PACKAGES=(g++ cmake ninja-build libboost-dev portaudio19-dev libgtest-dev libgmock-dev
  libbenchmark-dev)
# Lets ALSA, and so PortAudio, reach a sound server.
PLAYBACK_PACKAGES=(libasound2-plugins)
TEST_PACKAGES=("${PLAYBACK_PACKAGES[@]}" pulseaudio pulseaudio-utils)
CLANG_PACKAGES=(clang-22 libclang-rt-22-dev)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine wine64 xz-utils bzip2)

is_installed() {
  dpkg-query --show --showformat='${db:Status-Status}\n' "$1" 2>/dev/null | grep -x installed >/dev/null
}

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Installs those that are missing. With none missing, it needs neither root nor a network.
require_packages() {
  if ! command -v dpkg-query >/dev/null; then
    echo "This is not Debian; assuming that the equivalents of these are installed: $*" >&2
    return
  fi
  local package missing=()
  for package in "$@"; do
    is_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0

  echo "Installing ${missing[*]}" >&2
  # A repository that we do not need may be out of reach. Only the installation has to succeed.
  as_root apt-get -qq -o Acquire::Retries=3 update || true
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -qq -o Acquire::Retries=3 \
    -o DPkg::Lock::Timeout=120 install --yes --no-install-recommends "${missing[@]}"
}
