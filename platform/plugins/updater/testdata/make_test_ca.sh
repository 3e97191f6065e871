#!/bin/sh
# Makes a throwaway CA and a server certificate for 127.0.0.1 (and the
# loopback address $2, when given) in directory $1.
set -eu
cd "$1"
san="IP:127.0.0.1,DNS:localhost"
if [ -n "${2:-}" ]; then san="$san,IP:$2"; fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Quorvane updater test CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
