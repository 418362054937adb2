# Shared pieces of the benchmark scripts (sourced, not run).

# best RUNS COMMAND...: the shortest of RUNS runs of a command, in seconds.
best() {
  local runs=$1 b="" s e t
  shift
  for _ in $(seq 1 "$runs"); do
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || (( $(echo "$t < $b" | bc -l) )); then b=$t; fi
  done
  echo "$b"
}

# make_site WORK: the release in WORK/release served as WORK/site/pkg: every
# file plain and as .gz, and the file list of version 2.
make_site() {
  local work=$1
  mkdir -p "$work/site/pkg"
  cp -r "$work/release/." "$work/site/pkg/"
  (cd "$work/site/pkg" && find . -type f -printf '%P\n' | xargs -P"$(nproc)" -n 50 gzip -k -6)
  {
    echo "version=2"; echo "version_str=bench"; echo "MD5,Size,Path"
    (cd "$work/release" && find . -type f -printf '%P\n' | sort | while read -r f; do
       printf '%s,%s,%s\n' "$(md5sum "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"; done)
  } > "$work/site/pkg/file.lst"
}

# make_ca WORK: a throwaway CA and a server certificate for 127.0.0.1 in
# WORK; the program trusts the CA through its per-user store in WORK/xdg
# (XDG_DATA_HOME is exported), curl through --cacert WORK/ca.crt.
make_ca() {
  local work=$1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 \
    -subj "/CN=Vexa Bench CA" -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
    -subj "/CN=127.0.0.1" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/ext.cnf"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.crt" -days 2 -extfile "$work/ext.cnf" >/dev/null 2>&1
  export XDG_DATA_HOME="$work/xdg"
  mkdir -p "$XDG_DATA_HOME/vexa/ROOT"
  cp "$work/ca.crt" "$XDG_DATA_HOME/vexa/ROOT/$(openssl x509 -hash -noout -in "$work/ca.crt").0"
}
