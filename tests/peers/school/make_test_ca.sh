#!/bin/sh
# Makes a throw-away test CA and a leaf for the fake portal's host names and
# the user services' fake hosts.
#   make_test_ca.sh DIR      writes DIR/ca.pem, DIR/leaf.pem, DIR/leaf.key
set -eu
dir=$1
cd "$dir"
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -x509 -new -key ca.key -sha256 -days 2 -subj "/CN=Marrowby Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out leaf.key
openssl req -new -key leaf.key -subj "/CN=portal.test" -out leaf.csr 2>/dev/null
cat > leaf.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:portal.test,DNS:other.test,DNS:forum.test,DNS:forum.xn--fiqs8s,DNS:translate.test,DNS:mymemory.test,DNS:service.test,IP:10.213.0.1,IP:10.213.0.3,IP:10.213.0.4
EXT
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
  -extfile leaf.ext -out leaf.pem 2>/dev/null
rm -f leaf.csr leaf.ext ca.srl ca.key
