#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh, through build.sh), builds the
# relay and runs it on loopback with a default config: clients on
# ws://127.0.0.1:13131/, metrics on http://127.0.0.1:13133/metrics, its data
# under data/ in the checkout. Safe to rerun: an existing data/kavro-relay.toml
# is kept. Ctrl-C stops it in order. Extra arguments go to kavro-relay
# (default: serve).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what serve needs: the relay itself, not the tests and benchmarks.
bash scripts/build.sh default kavro-relay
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
exec build/default/src/kavro-relay -c data/kavro-relay.toml "$@"
