#!/usr/bin/env bash
# Installs every Debian and npm package the project builds and tests with. Safe to run again:
# packages already present are skipped and the package lists are refreshed at most once.
# Debian packages are listed one per line in scripts/packages/*.txt (# starts a comment).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t packages < <(cat "$here"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[setup] Debian packages already installed"
fi

# Front-end packages, from the committed lock file; skipped when the installed tree matches it.
ui="$here/desktop/ui"
if [ -f "$ui/package-lock.json" ]; then
  stamp="$ui/node_modules/.zephlin-lock.sha256"
  want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] installing front-end packages"
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi

# End-to-end test packages (the DevTools client), the same way.
e2e="$here/desktop/tests/e2e"
if [ -f "$e2e/package-lock.json" ]; then
  stamp="$e2e/node_modules/.zephlin-lock.sha256"
  want=$(sha256sum "$e2e/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] installing end-to-end test packages"
    (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi

# Page-test packages of the shell's injected scripts (playwright-core), the same way.
pages="$here/desktop/tests/shell_pages"
if [ -f "$pages/package-lock.json" ]; then
  stamp="$pages/node_modules/.zephlin-lock.sha256"
  want=$(sha256sum "$pages/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] installing shell page-test packages"
    (cd "$pages" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
