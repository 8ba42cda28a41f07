#!/usr/bin/env bash
# Builds the relay and runs it on loopback with a default config, its data under
# data/ in the checkout. Extra arguments go to kavro-relay (default: serve).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default
mkdir -p data
if [ ! -f data/kavro-relay.toml ]; then
  cat > data/kavro-relay.toml <<'TOML'
# A relay on loopback for trying it out; see kavro-relay.example.toml for every setting.
url = "ws://127.0.0.1:13131/"
data_dir = "."
TOML
fi
[ $# -gt 0 ] || set -- serve
exec build/default/src/kavro-relay -c data/kavro-relay.toml "$@"
