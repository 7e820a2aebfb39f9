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

# Node packages of each front-end project, from its committed lock file; skipped when the
# installed tree matches the lock.
npm_install() {
  local dir="$here/$1" what="$2"
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.zephlin-lock.sha256"
  local want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
}

npm_install desktop/ui "front-end packages"
npm_install desktop/tests/e2e "end-to-end test packages"
npm_install desktop/tests/shell_pages "shell page-test packages"
