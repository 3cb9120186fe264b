#!/bin/sh
# Makes the test CA and its leaf certificates (valid for about 68 years).
# Test material only: the keys are public, nothing trusts this CA outside
# the tests.
set -eu
cd "$(dirname "$0")"
days=25000
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Tarnwick Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf() {
  name=$1 dns=$2
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$dns"
  printf 'subjectAltName=DNS:%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$dns" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" \
    -days $days -extfile "$name.ext"
  rm -f "$name.csr" "$name.ext"
}
leaf localhost localhost
leaf other other.invalid
rm -f ca.srl
