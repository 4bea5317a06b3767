#!/usr/bin/env bash
# The servers docs/etcd.md runs its examples against, started in the scratch
# folder DIR that doc_examples.py gives:
#
#   etcd_env.sh DIR
#
# In DIR: a CA, a server certificate for 127.0.0.1, a client certificate and
# a second CA that signed none of them (made with openssl as the document
# shows); a TLS member that asks for client certificates; a TLS member with
# the server's certificate only (the document turns authentication on in
# it); and a cluster of three plain members, with their pids in m0.pid,
# m1.pid and m2.pid. All listen on free ports of 127.0.0.1. On standard
# output it prints "rewrite FROM TO" for each port the document names, and
# "ready" once every server answers; then it waits, and the checker ends it
# with its whole process group. Every wait is bounded: a server that does
# not come up in time fails the script.
set -euo pipefail
dir=$1
cd "$dir"
exec 2>>"$dir/env.log"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Certificates: EC keys, a month's validity.
K="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 -days 30 $K -keyout ca.key -out ca.pem -subj /CN=cfg-ca
openssl req $K -keyout server.key -out server.csr -subj /CN=etcd
printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
openssl x509 -req -days 30 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -extfile server.ext
openssl req $K -keyout client.key -out client.csr -subj /CN=velreg
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -days 30 -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -extfile client.ext
openssl req -x509 -days 30 $K -keyout other-ca.key -out other-ca.pem -subj /CN=other-ca

member() {  # NAME CLIENT_URL PEER_PORT INITIAL_CLUSTER EXTRA...
  local name=$1 client=$2 peer=$3 cluster=$4
  shift 4
  etcd --name "$name" --data-dir "$name.etcd" --log-level error \
    --listen-client-urls "$client" --advertise-client-urls "$client" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "$cluster" "$@" >>"$name.log" 2>&1 &
  echo $! > "$name.pid"
}

tls=$(free_port) tls_peer=$(free_port)
member s "https://127.0.0.1:$tls" "$tls_peer" "s=http://127.0.0.1:$tls_peer" \
  --cert-file server.pem --key-file server.key --client-cert-auth --trusted-ca-file ca.pem
auth=$(free_port) auth_peer=$(free_port)
member a "https://127.0.0.1:$auth" "$auth_peer" "a=http://127.0.0.1:$auth_peer" \
  --cert-file server.pem --key-file server.key
ports=() peers=() cluster=""
for i in 0 1 2; do
  ports[i]=$(free_port) peers[i]=$(free_port)
  cluster+="${cluster:+,}m$i=http://127.0.0.1:${peers[i]}"
done
for i in 0 1 2; do
  member "m$i" "http://127.0.0.1:${ports[i]}" "${peers[i]}" "$cluster" --initial-cluster-token doc-cluster
done

echo "rewrite :32379 :$tls"
echo "rewrite :32383 :$auth"
for i in 0 1 2; do echo "rewrite :$((32380 + i)) :${ports[i]}"; done

# Ready when each answers a read that needs its cluster's quorum.
deadline=$((SECONDS + 40))
healthy() {
  etcdctl --dial-timeout=1s --command-timeout=2s "$@" endpoint health >/dev/null 2>&1
}
until healthy --endpoints="https://127.0.0.1:$tls" --cacert=ca.pem --cert=client.pem --key=client.key &&
      healthy --endpoints="https://127.0.0.1:$auth" --cacert=ca.pem &&
      healthy --endpoints="127.0.0.1:${ports[0]},127.0.0.1:${ports[1]},127.0.0.1:${ports[2]}"; do
  if ((SECONDS > deadline)); then
    echo "etcd_env.sh: the servers did not come up in 40 s" >&2
    exit 1
  fi
  sleep 0.2
done
echo ready
wait
