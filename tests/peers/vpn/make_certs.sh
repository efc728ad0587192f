#!/usr/bin/env bash
# A throwaway test CA, a leaf it signs for the test hosts (and the proxy's
# address), and a self-signed leaf for other.test, in <folder>.
#   make_certs.sh <folder>
set -euo pipefail
cd "$1"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
{
  openssl req -x509 "${ec[@]}" -days 30 -subj "/CN=Marrowby VPN Test CA" -keyout ca.key -out ca.crt \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req "${ec[@]}" -subj "/CN=proxy.test" -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:proxy.test,DNS:check.test,DNS:msg.test,DNS:sub.test,DNS:bulk.test,IP:203.0.113.5\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > ext.cnf
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ext.cnf -out server.crt
  openssl req -x509 "${ec[@]}" -days 30 -subj "/CN=other.test" -keyout self.key -out self.crt \
    -addext "subjectAltName=DNS:other.test"
} >certs.log 2>&1
chmod 600 ca.key server.key self.key
