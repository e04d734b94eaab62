#!/usr/bin/env bash
# The service unit passes systemd-analyze verify (its commands pointed at an
# installed copy of the binary), and cpack -G DEB makes a package that holds
# the binary, the unit, the sample configuration and the SQL files.
#
#   packaging_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/gateway lib/systemd/system/gateway.service share/gateway/etc/config.yaml \
         share/gateway/zxlog/config.yaml share/gateway/sql/schema.sql share/doc/gateway/operator-guide.md; do
  [ -e "$tmp/prefix/$f" ] || fail "cmake --install did not install $f"
done

sed "s#/usr/bin/gateway#$tmp/prefix/bin/gateway#g" "$source/packaging/gateway.service" >"$tmp/gateway.service"
out=$(systemd-analyze verify "$tmp/gateway.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warned: $out"

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null) || fail "cpack -G DEB"
deb=$(ls "$tmp"/pkg/*.deb)
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/gateway ./usr/lib/systemd/system/gateway.service ./usr/share/gateway/etc/config.yaml \
         ./usr/share/gateway/zxlog/config.yaml ./usr/share/gateway/sql/schema.sql; do
  grep -q " $f\$" <<<"$listing" || fail "the package lacks $f:
$listing"
done
dpkg-deb -I "$deb" | grep postinst >/dev/null || fail "the package has no postinst"
echo "packaging ok: $(basename "$deb")"
