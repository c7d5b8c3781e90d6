#!/usr/bin/env bash
# One entry point for the tree:
#   ./build.sh run     install what the build needs, build, and run the demo
#   ./build.sh test    install what the build needs, build, and run every test
#   ./build.sh bench   build the optimised configuration and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

# Debian packages the build, the tests and their oracles need.
PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3
  libssl-dev openssl ca-certificates
  coreutils libc-bin xxd
  clang libclang-rt-dev
  libnss3 libnss3-tools libnss3-dev
  nettle-dev softhsm2 libengine-pkcs11-openssl
  pcscd vsmartcard-vpcd libpcsclite-dev opensc pinentry-tty
  p11-kit libp11-kit-dev
  libsystemd-dev python3-dbusmock dbus dbus-daemon systemd
  python3-cryptography-vectors libcurl4-openssl-dev libldap-dev slapd ldap-utils libexpat1-dev libxml2-utils
  libxml2-dev libxmlsec1-dev xmlsec1 curl
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  desktop-file-utils xdg-utils
  pamtester libpam-wrapper libpam0g-dev
  libkrb5-dev binutils
  chromium
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@"
  fi
}

jobs=$(nproc)
# Object files are cached by their paths relative to the tree, so a second
# clone or CI on the same machine reuses them.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# The build folder is left out of the hash, or debug builds in two clones
# would never share an object.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

case "${1:-}" in
  run)
    install_packages
    configure build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
    # Only what the demo runs: the libraries, the plug-in, the demo
    # programs and the card programs (the session manager, the card server,
    # its client and the simulator's); `test` builds the rest in the same
    # folder.
    cmake --build build/test -j "$jobs" --target vesk veskalg vesk-certdemo vesk-algdemo vesk-demo \
      vesksm qocard qocard-client cardsim-pcscd vesk-testroot
    exec "$top/tools/demo.sh" "$top/build/test"
    ;;
  test)
    install_packages
    configure build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=ON
    cmake --build build/test -j "$jobs"
    cd build/test
    # intercept_tls_get_addr=0: this toolchain's leak checker can crash at exit
    # while walking the dynamic TLS of a dlopen'ed module (the plug-in).
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    exec ctest -j "$jobs" --output-on-failure --timeout 900
    ;;
  bench)
    install_packages
    configure build/bench -DCMAKE_BUILD_TYPE=Release -DVESK_SANITIZE=OFF -DVESK_TESTS=OFF -DVESK_BENCH=ON
    cmake --build build/bench -j "$jobs"
    for b in build/bench/bench/bench_*; do
      [ -x "$b" ] && "$b"
    done
    ;;
  *)
    echo "usage: $0 run|test|bench" >&2
    exit 2
    ;;
esac
