#!/usr/bin/env bash
# Installs what the relay needs if missing (scripts/setup.sh relay, through
# build.sh), builds the relay alone (the "relay" preset, in build/relay: no
# tests or benchmarks) and runs it on loopback with a default config: clients
# on ws://127.0.0.1:13131/, metrics on http://127.0.0.1:13133/metrics, its
# data under data/ in the checkout. Safe to rerun: an existing
# data/kavro-relay.toml is kept. Ctrl-C stops it in order. Extra arguments go
# to kavro-relay (default: serve).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh relay kavro-relay
mkdir -p data
if [ ! -f data/kavro-relay.toml ]; then
  cat > data/kavro-relay.toml <<'TOML'
# A relay on loopback for trying it out; see kavro-relay.example.toml for every setting.
url = "ws://127.0.0.1:13131/"
bind = "127.0.0.1:13131"
metrics_bind = "127.0.0.1:13133"
data_dir = "."
TOML
fi
[ $# -gt 0 ] || set -- serve
exec build/relay/src/kavro-relay -c data/kavro-relay.toml "$@"
