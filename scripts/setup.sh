#!/usr/bin/env bash
# Installs what is missing: Debian packages (only those missing, so a rerun
# does nothing) and, for the tests, the npm tools of the end-to-end tests.
#   scripts/setup.sh [all|relay]
# relay: what configuring the "relay" preset and building and serving the
# relay need (scripts/run.sh); all (the default): that and everything the
# tests, the benchmarks and the fuzz targets need besides (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
case "$what" in
  all | relay) ;;
  *) echo "usage: scripts/setup.sh [all|relay]" >&2; exit 2 ;;
esac

# The headers and libraries kavro-relay is built from and links, and the tools
# that build it. tor is left to the operators who turn [tor] on (README).
packages=(
  cmake ninja-build g++ pkg-config
  libmimalloc-dev libboost1.81-dev libfmt-dev libssl-dev
  liblmdb-dev libsecp256k1-dev libzstd-dev liblz4-dev
  libabsl-dev libcld2-dev libcld2-0 libstemmer-dev libicu-dev libroaring-dev zlib1g-dev
  libcurl4-openssl-dev libsodium-dev libidn2-dev
)
if [ "$what" = all ]; then
  packages+=(
    ccache git lmdb-utils
    libsimdjson-dev libtbb-dev libconcurrentqueue-dev libnghttp2-dev pebble
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev lld
    nodejs npm util-linux python3 python3-wsproto python3-pil chromium
    python3-snowballstemmer python3-lz4 wamerican
    python3-xapian fortunes-min libxapian-dev
    openssl curl
    prometheus
    tor
    strace
    zstd lz4
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from elsewhere on the machine; only ask apt when absent.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done

if [ ${#filtered[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${filtered[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -q >&2
  # No service may start while apt installs: the distribution's tor daemon
  # would start with the system's torrc and join the Tor network. A
  # policy-rc.d answering 101 refuses every start; one already there is left.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${filtered[@]}" >&2
  if [ "$own_policy" -eq 1 ]; then
    "${sudo_cmd[@]}" rm -f "$policy"
    trap - EXIT
  fi
fi

if [ "$what" = all ] && [ -f e2e/package-lock.json ]; then
  if [ ! -d e2e/node_modules ] || [ e2e/package-lock.json -nt e2e/node_modules ]; then
    echo "setup: npm ci in e2e/" >&2
    (cd e2e && npm ci --no-audit --no-fund >&2)
  fi
fi
