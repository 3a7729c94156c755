#!/bin/sh
# Runs an end-to-end test file offline, under a virtual display:
#   run.sh test_shell.py [unittest args]
# The test gets its own network namespace with only loopback, so the page's web fonts, the yt-dlp
# update check and anything else cannot reach the internet.
set -e
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$KX_E2E_INNER" ]; then
  export KX_E2E_INNER=1
  if unshare -n true 2>/dev/null; then exec unshare -n "$0" "$@"; fi
  echo "run.sh: cannot make a network namespace; sending the web view through a dead proxy instead" >&2
  export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost
fi
ip link set lo up 2>/dev/null || true
export PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
cd "$here"
exec xvfb-run -a -s "-screen 0 1280x800x24" python3 -m unittest -v "$@"
