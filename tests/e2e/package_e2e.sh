#!/usr/bin/env bash
# The .deb: builds; lintian (pedantic, info tags included), appstreamcli
# (pedantic, on the unpacked tree) and desktop-file-validate report nothing
# beyond what is accepted below, each with its reason. Its maintainer scripts,
# run by dpkg on a scratch root (the machine's own package state untouched),
# make bin/virezedad the alternative "virezedad": the stand-in by default, a
# node registered with a higher priority wins and stays chosen across an
# upgrade, and the removal takes only the stand-in away. The tool unpacked
# from it, with the alternatives of a scratch directory choosing a node that
# records its start, starts from another working directory, launches that
# node and closes with status 0.
#   package_e2e.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A checker's report, shown in the test's output; anything in it fails.
report() {
  local name=$1 text=$2
  echo "--- $name:"
  [ -z "$text" ] && echo "(nothing)" || echo "$text"
  [ -z "$text" ] || fail "$name reports the lines above"
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/kadrim-miner_*.deb)
dpkg-deb --field "$deb" Package Depends
# The libraries' scan (dpkg-shlibdeps) must bring libcurl, which only the client calls.
dpkg-deb --field "$deb" Depends | grep -q 'libcurl4' || fail "the package does not depend on libcurl4"
dpkg-deb --field "$deb" Recommends | grep -q 'qt6-wayland' || fail "the package does not recommend qt6-wayland"

# The package's own overrides (usr/share/lintian/overrides) give their reasons.
report "lintian --pedantic -I" \
  "$(lintian --pedantic -I --fail-on none "$deb" 2>&1 | grep -v -e '^N: ' -e '^running with root privileges' || true)"

dpkg -x "$deb" "$scratch/root"
report "desktop-file-validate" \
  "$(desktop-file-validate "$scratch/root/usr/share/applications/invalid.kadrim.miner.desktop" 2>&1 || echo "status $?")"
# --no-net: the test runs offline, so the screenshot's address is not fetched.
# Accepted: cid-maybe-not-rdns, an info: the id's domain is the maintainers'
# kadrim.invalid, whose top-level domain the validator does not know.
appstream=$(appstreamcli validate-tree --pedantic --no-net --no-color "$scratch/root" 2>&1 || echo "status $?")
echo "--- appstreamcli validate-tree --pedantic --no-net:"
echo "$appstream"
grep -q "Validation was successful" <<<"$appstream" || fail "appstreamcli's validation failed"
report "appstreamcli, less the accepted cid-maybe-not-rdns" \
  "$(grep -E '^ *[EWIP]: ' <<<"$appstream" |
     grep -Ev '^ *I: invalid\.kadrim\.miner:[0-9]+: cid-maybe-not-rdns invalid\.kadrim\.miner$' || true)"

package="$scratch/root/usr/lib/kadrim-miner"
for f in kadrim-miner kadrim-miner-menu kadrim-miner.package standin/virezedad adds/logo.png; do
  [ -e "$package/$f" ] || fail "missing in the package: $f"
done
[ -d "$package/bin" ] || fail "missing in the package: bin/"
[ -e "$package/bin/virezedad" ] && fail "the package ships bin/virezedad, which belongs to update-alternatives"

# The maintainer scripts, run by dpkg on a scratch root without chroot, as
# dpkg does for a root of another system (DPKG_ROOT, which update-alternatives
# honours).
target="$scratch/target"
mkdir -p "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/alternatives" \
         "$target/etc/alternatives" "$target/opt/real"
touch "$target/var/lib/dpkg/status"
# dpkg's own lines are shown only when it fails (the missing dependencies are expected).
in_target_dpkg() {
  dpkg --root="$target" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$scratch/dpkg.out" 2>&1 ||
    { cat "$scratch/dpkg.out" >&2; return 1; }
}
chosen() { update-alternatives --root "$target" --query virezedad | sed -n 's/^Value: //p'; }
standin=/usr/lib/kadrim-miner/standin/virezedad
in_target_dpkg -i "$deb" || fail "dpkg could not install the package into a scratch root"
[ "$(readlink "$target/usr/lib/kadrim-miner/bin/virezedad")" = /etc/alternatives/virezedad ] ||
  fail "bin/virezedad is not the alternatives' link"
[ "$(chosen)" = "$standin" ] || fail "the stand-in is not the default: $(chosen)"
update-alternatives --root "$target" --query virezedad | grep -qx "Priority: 10" || fail "the stand-in's priority is not 10"
cp "$target$standin" "$target/opt/real/virezedad"
update-alternatives --root "$target" --install /usr/lib/kadrim-miner/bin/virezedad virezedad /opt/real/virezedad 100 >/dev/null
[ "$(chosen)" = /opt/real/virezedad ] || fail "the node of priority 100 does not win: $(chosen)"
in_target_dpkg -i "$deb" || fail "dpkg could not upgrade the package"
[ "$(chosen)" = /opt/real/virezedad ] || fail "the upgrade changed the choice: $(chosen)"
in_target_dpkg -r kadrim-miner || fail "dpkg could not remove the package"
update-alternatives --root "$target" --list virezedad | grep -qx "$standin" && fail "the removal left the stand-in's alternative"
[ "$(chosen)" = /opt/real/virezedad ] || fail "the removal changed the real node's choice: $(chosen)"

# The tool as unpacked, with bin/virezedad chosen through alternatives of a
# scratch directory: first the stand-in alone, then a node of higher priority
# that records its start and then runs the stand-in.
alternatives=(update-alternatives --altdir "$scratch/alternatives" --admindir "$scratch/admin")
mkdir -p "$scratch/alternatives" "$scratch/admin" "$scratch/real"
"${alternatives[@]}" --install "$package/bin/virezedad" virezedad "$package/standin/virezedad" 10 >/dev/null
[ "$(readlink -f "$package/bin/virezedad")" = "$package/standin/virezedad" ] || fail "the stand-in is not the default link"
started="$scratch/real/started"
cat >"$scratch/real/virezedad" <<EOF
#!/bin/sh
echo "\$@" > "$started"
exec "$package/standin/virezedad" "\$@"
EOF
chmod 755 "$scratch/real/virezedad"
"${alternatives[@]}" --install "$package/bin/virezedad" virezedad "$scratch/real/virezedad" 100 >/dev/null
[ "$(readlink -f "$package/bin/virezedad")" = "$scratch/real/virezedad" ] || fail "the node of priority 100 is not linked"
mkdir -p "$scratch/elsewhere"
"$here/run_under_xvfb.sh" "$here/startup_e2e.sh" "$scratch/root/usr/bin/kadrim-miner" "$package" "$scratch/elsewhere"
grep -q -- "-datadir=.*/\.verivore -testnet -daemon" "$started" || fail "the tool did not launch the chosen node"
echo "package: ok"
