#!/usr/bin/env bash
# The Debian packages of a build, checked as a user gets them:
#
#   tests/deploy/package.sh BUILD_DIR VERSION
#
# Builds both packages with CPack, checks their names, contents, control fields and lintian's
# verdict, unpacks them into a scratch root (dpkg -x) whose programs must answer --help, compares
# each man page with the --help it was made from, and checks the systemd unit with systemd-analyze
# (verify, and a security exposure of 2.0 or lower) inside that root. Prints one line per check
# and "N passed, N failed" last.
set -uo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$build/deploy-package
rm -rf "$work"
mkdir -p "$work"
root=$work/root

passed=0
failed=0
ok() {
  passed=$((passed + 1))
  echo "ok $1"
}
fail() {
  failed=$((failed + 1))
  echo "FAILED $1"
  [ -z "${2:-}" ] || sed 's/^/    /' <<<"$2"
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
# check NAME COMMAND...: the command's output is shown only when it fails.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$name"; else fail "$name" "$out"; fi
}

mcp_deb=$work/zrv-mcp_${version}_amd64.deb
sim_deb=$work/zrv-platform-sim_${version}_amd64.deb

if ! out=$(cpack --config "$build/CPackConfig.cmake" -B "$work" 2>&1); then
  fail "cpack builds the packages" "$out"
  finish
fi
ok "cpack builds the packages"
rm -rf "$work/_CPack_Packages"

check "exactly zrv-mcp_${version}_amd64.deb and zrv-platform-sim_${version}_amd64.deb" \
  bash -c 'diff <(cd "$1" && ls *.deb) <(printf "%s\n" "$(basename "$2")" "$(basename "$3")")' \
  _ "$work" "$mcp_deb" "$sim_deb"
for deb in "$mcp_deb" "$sim_deb"; do
  echo "# $(basename "$deb"): $(stat -c %s "$deb") bytes"
done

# Contents: every file a user gets, and nothing else.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }
expected_mcp=$(sort <<'EOF'
etc/default/zrv-mcp
lib/systemd/system/zrv-mcp.service
usr/bin/zrv-mcp
usr/share/bash-completion/completions/zrv-mcp
usr/share/doc/zrv-mcp/changelog.gz
usr/share/doc/zrv-mcp/copyright
usr/share/fish/vendor_completions.d/zrv-mcp.fish
usr/share/man/man1/zrv-mcp-serve.1.gz
usr/share/man/man1/zrv-mcp.1.gz
usr/share/zsh/vendor-completions/_zrv-mcp
EOF
)
expected_sim=$(sort <<'EOF'
usr/bin/zrv-platform-sim
usr/share/doc/zrv-platform-sim/changelog.gz
usr/share/doc/zrv-platform-sim/copyright
usr/share/man/man1/zrv-platform-sim.1.gz
usr/share/zrv-platform-sim/installation.json
EOF
)
check "zrv-mcp holds the program, man pages, completions, unit and /etc/default file" \
  diff <(echo "$expected_mcp") <(contents "$mcp_deb")
check "zrv-platform-sim holds the simulator, its man page and its seed" \
  diff <(echo "$expected_sim") <(contents "$sim_deb")

# Control fields: the dependencies are dpkg-shlibdeps' own answer for the binary, and the
# environment file is a conffile.
shlibdeps() {
  local dir=$work/shlibdeps/$2
  mkdir -p "$dir/debian" "$dir/bin"
  dpkg-deb --fsys-tarfile "$1" | tar -x -C "$dir/bin" --strip-components=3 "./usr/bin/$2"
  printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O "bin/$2" 2>/dev/null) | sed 's/^shlibs:Depends=//'
}
for pair in "$mcp_deb zrv-mcp" "$sim_deb zrv-platform-sim"; do
  set -- $pair
  check "$2: Depends is what dpkg-shlibdeps finds, with libc6 and libssl3" bash -c '
    got=$(dpkg-deb -f "$1" Depends); want=$2
    [[ $got == "$want" && $got == *"libc6 ("* && $got == *"libssl3 ("* ]] ||
      { echo "Depends: $got"; echo "dpkg-shlibdeps: $want"; exit 1; }' \
    _ "$1" "$(shlibdeps "$1" "$2")"
done
check "/etc/default/zrv-mcp is a conffile" bash -c '
  d=$(mktemp -d); trap "rm -rf $d" EXIT
  dpkg-deb -e "$1" "$d" && [ "$(cat "$d/conffiles")" = /etc/default/zrv-mcp ]' _ "$mcp_deb"

# lintian (run as root here and in CI, which it only warns about).
if out=$(lintian --fail-on error "$mcp_deb" "$sim_deb" 2>&1); then
  grep -v 'root privileges' <<<"$out" | sed '/^$/d; s/^/# lintian: /'
  ok "lintian reports no errors"
else
  fail "lintian reports no errors" "$out"
fi

# The unpacked packages.
dpkg -x "$mcp_deb" "$root" && dpkg -x "$sim_deb" "$root"
bin=$root/usr/bin
check "the unpacked zrv-mcp answers --help" bash -c '
  out=$("$1" --help) && grep -q "^A production-ready MCP server for Zorvane(R)\.$" <<<"$out" &&
  out=$("$1" serve --help) && grep -q -- "--base-url string" <<<"$out"' _ "$bin/zrv-mcp"
check "the unpacked zrv-platform-sim answers --help" bash -c '
  "$1" --help | grep -q "^usage: zrv-platform-sim"' _ "$bin/zrv-platform-sim"
check "the unpacked zrv-platform-sim loads the seed installed beside it" bash -c '
  err=$(timeout 20 "$1" --addr 127.0.0.1:0 --stdin-eof </dev/null 2>&1 >/dev/null)
  grep -q "^zrv-platform-sim: seed $2$" <<<"$err" || { echo "$err"; exit 1; }' \
  _ "$bin/zrv-platform-sim" "$root/usr/share/zrv-platform-sim/installation.json"
check "the bash completion loads and completes zrv-mcp" bash -c '
  source "$1" && complete -p zrv-mcp' _ "$root/usr/share/bash-completion/completions/zrv-mcp"

# Each man page's DESCRIPTION is its program's --help, word for word, once the roff markup is
# taken off; quotes are dropped on both sides, as help2man writes some of them as roff quoting.
deroff() {
  sed -e 's/^\.[A-Za-z]*[[:space:]]*//' -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\[&,/]//g' \
    -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}
man_words() {
  zcat "$1" | awk '/^\.SH/ {on = ($0 ~ /^\.SH DESCRIPTION/); next} on' | deroff | tr -d '"' |
    tr -s '[:space:]' '\n' | sed '/^$/d'
}
help_words() { "$@" | tr -d '"' | tr -s '[:space:]' '\n' | sed '/^$/d'; }
man=$root/usr/share/man/man1
check "zrv-mcp(1) is zrv-mcp --help" \
  diff <(help_words "$bin/zrv-mcp" --help) <(man_words "$man/zrv-mcp.1.gz")
check "zrv-mcp-serve(1) is zrv-mcp serve --help" \
  diff <(help_words "$bin/zrv-mcp" serve --help) <(man_words "$man/zrv-mcp-serve.1.gz")
check "zrv-platform-sim(1) is zrv-platform-sim --help" \
  diff <(help_words "$bin/zrv-platform-sim" --help) <(man_words "$man/zrv-platform-sim.1.gz")
flag_names() { grep -o -- '^ *\(-h, \)\?--[a-z0-9-]*' | sed 's/.*--//' | sort; }
check "every flag of serve --help has an entry of its own in zrv-mcp-serve(1)" bash -c '
  [ -n "$1" ] && diff <(echo "$1") <(echo "$2")' _ "$("$bin/zrv-mcp" serve --help | flag_names)" \
  "$(zcat "$man/zrv-mcp-serve.1.gz" | awk 'after_tp {print} {after_tp = ($0 == ".TP")}' | deroff |
    flag_names)"

# `cmake --install` into a prefix of its own: the GNU directories under it, without the unit and
# the /etc/default file (the "service" component, only for the package or a /usr install), and a
# simulator that finds its seed under that prefix.
prefix=$work/prefix
check "cmake --install puts everything but the service files in the GNU directories" bash -c '
  cmake --install "$1" --prefix "$2" >/dev/null &&
  diff <(cd "$2" && find . -type f | sed "s|^\./||" | sort) \
    <(sed -e "/^etc\//d" -e "/^lib\/systemd\//d" -e "s|^usr/||" <<<"$3" | sort)' \
  _ "$build" "$prefix" "$(printf '%s\n%s\n' "$expected_mcp" "$expected_sim")"
check "the simulator installed under the prefix loads the seed installed beside it" bash -c '
  err=$(timeout 20 "$1" --addr 127.0.0.1:0 --stdin-eof </dev/null 2>&1 >/dev/null)
  grep -q "^zrv-platform-sim: seed $2$" <<<"$err" || { echo "$err"; exit 1; }' \
  _ "$prefix/bin/zrv-platform-sim" "$prefix/share/zrv-platform-sim/installation.json"

check "/etc/default/zrv-mcp sets only variables of serve --help" bash -c '
  set=$(grep -o "^[A-Z_][A-Z0-9_]*=" "$1" | tr -d = | sort)
  known=$("$2" serve --help | grep -o "overridable via [A-Z0-9_]* env var" | cut -d" " -f3 | sort)
  unknown=$(comm -23 <(echo "$set") <(echo "$known"))
  [ -n "$set" ] && [ -z "$unknown" ] || { echo "not in serve --help: $unknown"; exit 1; }' \
  _ "$root/etc/default/zrv-mcp" "$bin/zrv-mcp"

# systemd, offline: the unit inside the unpacked root, where its ExecStart and man pages are; the
# root gets the system's targets that the unit's dependencies name.
unit=zrv-mcp.service
cp /lib/systemd/system/*.target "$root/lib/systemd/system/"
check "systemd-analyze verify passes with nothing to say" bash -c '
  out=$(MANPATH="$1/usr/share/man" systemd-analyze verify --root="$1" "$2" 2>&1) && [ -z "$out" ] ||
    { echo "$out"; exit 1; }' _ "$root" "$unit"
security=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1)
score=$(sed -n 's/.*Overall exposure level for zrv-mcp.service: \([0-9.]*\) .*/\1/p' <<<"$security")
echo "# systemd-analyze security: ${score:-none}"
check "systemd-analyze security scores 2.0 or lower" bash -c '
  [ -n "$1" ] && awk -v s="$1" "BEGIN {exit !(s <= 2.0)}" || { echo "$2"; exit 1; }' \
  _ "$score" "$security"
check "the unit runs a dynamic user without privileges, stdio off, from /etc/default/zrv-mcp" \
  bash -c '
  u=$1/lib/systemd/system/zrv-mcp.service
  for line in "DynamicUser=yes" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" \
      "PrivateTmp=yes" "CapabilityBoundingSet=" "SystemCallFilter=@system-service" \
      "EnvironmentFile=/etc/default/zrv-mcp" "UnsetEnvironment=DISABLE_STDIO" \
      "Restart=on-failure" "StandardInput=null"; do
    grep -qx -- "$line" "$u" || { echo "missing: $line"; exit 1; }
  done
  grep -q "^RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX$" "$u" &&
  grep -q "^ExecStart=/usr/bin/zrv-mcp serve --disable-stdio " "$u"' _ "$root"

finish
