#!/usr/bin/env bash
# Installs every Debian package the system needs to build, test and run.
# Idempotent and quiet: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # build and tests
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # service framework, HTTP(S), TLS
  libpoco-dev libssl-dev openssl
  # database
  unixodbc unixodbc-dev odbc-mariadb mariadb-server mariadb-client
  # dialog programs
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-webchannel-dev libqt6webenginewidgets6 libqt6webchannel6 libqt6opengl6-dev
  libgl-dev fonts-noto-cjk xvfb xauth
  # Qt's own texts (message box buttons, edit menus) in Chinese
  qt6-translations-l10n
  # demo and tests
  curl procps iproute2
  # Debian packages (CPack: dependencies from dpkg-shlibdeps, file types) and their tests:
  # Debian's own checks (lintian), the unit's exposure (systemd-analyze, in systemd)
  dpkg-dev file fakeroot desktop-file-utils lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
