#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
# to try TLS against the platform simulator:
#
#   scripts/make-certs.sh DIR          writes DIR/ca.pem, DIR/server.pem, DIR/server-key.pem
#   build/zrv-platform-sim --tls-cert DIR/server.pem --tls-key DIR/server-key.pem
#   build/zrv-mcp serve --base-url https://127.0.0.1:18006 --tls-ca-cert DIR/ca.pem
#
# The CA's key is deleted once it has signed, so nothing else can ever be signed with it.
set -euo pipefail
dir=${1:?usage: scripts/make-certs.sh DIR}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/O=zrv-platform-sim/CN=zrv-platform-sim throw-away CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca-key.pem" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/O=zrv-platform-sim/CN=localhost" -keyout "$dir/server-key.pem" -out "$work/server.csr" \
  2>/dev/null
cat >"$work/ext.cnf" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EOF
openssl x509 -req -in "$work/server.csr" -CA "$dir/ca.pem" -CAkey "$work/ca-key.pem" \
  -set_serial "0x$(openssl rand -hex 8)" -days 30 -extfile "$work/ext.cnf" -out "$dir/server.pem" 2>/dev/null
chmod 600 "$dir/server-key.pem"
echo "$dir/ca.pem $dir/server.pem $dir/server-key.pem"
