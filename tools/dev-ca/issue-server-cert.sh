#!/usr/bin/env bash
# Issues a server certificate for DNS localhost and IP 127.0.0.1, signed by
# the development root CA that configuring the build made, for the demo
# server. The keys made here are throwaway: never commit them.
#
#   tools/dev-ca/issue-server-cert.sh [CA_DIR] [OUT_DIR]
#     CA_DIR   folder with root_ca.crt and root_ca.key
#              (default: ${VEXA_BUILD_DIR:-build}/dev-ca)
#     OUT_DIR  where server.crt and server.key are written (default: CA_DIR)
# Prints the path of server.crt. A build configured with VEXA_ROOT_CA_CERT
# has no development CA: the maker's own CA issues the server's certificate.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
ca_dir="${1:-$root/${VEXA_BUILD_DIR:-build}/dev-ca}"
out_dir="${2:-$ca_dir}"
if [ ! -f "$ca_dir/root_ca.crt" ] || [ ! -f "$ca_dir/root_ca.key" ]; then
  echo "issue-server-cert: no development CA in $ca_dir (configure the build first)" >&2
  exit 1
fi
mkdir -p "$out_dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/server.ext" <<EXT
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
EXT
(
  umask 077
  openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/O=Vexa Development/CN=localhost" \
    -keyout "$out_dir/server.key" -out "$work/server.csr" 2>"$work/log" \
    || { cat "$work/log" >&2; exit 1; }
)
openssl x509 -req -in "$work/server.csr" -CA "$ca_dir/root_ca.crt" -CAkey "$ca_dir/root_ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 825 -sha256 -extfile "$work/server.ext" \
  -out "$out_dir/server.crt" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
chmod 644 "$out_dir/server.crt"
echo "$out_dir/server.crt"
