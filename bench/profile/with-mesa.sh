#!/usr/bin/env bash
# Runs a command on the symbol-bearing Mesa that mesa-build.sh made.
#
#   bench/profile/with-mesa.sh [--dir DIR] COMMAND ...
#   e.g. bench/profile/with-mesa.sh bench/instructions.sh
#        bench/profile/with-mesa.sh bench/profile/stages.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$here/../mesa-profile
if [[ "${1:-}" == "--dir" ]]; then
    dir=$2
    shift 2
fi
lib=$(realpath "$dir")/install/lib/x86_64-linux-gnu
if [[ ! -f "$lib/dri/swrast_dri.so" ]]; then
    echo "no Mesa in $dir: run bench/profile/mesa-build.sh first" >&2
    exit 1
fi
# glvnd finds libGLX_mesa on the library path and the driver on the DRI path.
export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LIBGL_DRIVERS_PATH=$lib/dri
exec "$@"
