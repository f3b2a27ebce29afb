#!/usr/bin/env bash
# Builds the Debian package from a built release folder with CPack. CPack's own steps check the
# staged tree before packing and the package after (cmake/CorvanePackageCheck.cmake and
# CorvanePackageVerify.cmake); a refusal, or a missing tool, is reported here in one sentence, with
# a non-zero exit and no package left behind.
# Arguments: the build folder; optionally the folder to put the package in (default: the build folder).
set -euo pipefail
build=$1
out=${2:-$1}

refuse() { echo "make package: $*" >&2; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps file strip gzip; do
  command -v "$tool" > /dev/null || refuse "$tool is missing; run scripts/install-packages.sh."
done
[ -f "$build/CPackConfig.cmake" ] || refuse "$build holds no configured build; run make build first."

mkdir -p "$out"
rm -f "$out"/corvane_*.deb
log="$out/cpack.log"
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" > "$log" 2>&1; then
  rm -f "$out"/corvane_*.deb
  # CMake wraps the message over indented lines, up to its call stack.
  reason=$(sed -n '/corvane-package: /,/^Call Stack/p' "$log" | grep -v '^Call Stack' | sed 's/^ *//; s/^corvane-package: //' | tr '\n' ' ' | sed 's/ *$//')
  refuse "${reason:-cpack failed; its output is in $log.}"
fi

debs=("$out"/corvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || refuse "cpack reported success but left no single corvane package in $out."
echo "${debs[0]} ($(du -k "${debs[0]}" | cut -f1) KiB)"
echo "Depends: $(dpkg-deb --field "${debs[0]}" Depends)"
