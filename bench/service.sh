# Sourced by the benchmarks that run through real mounts: starts the drive service.

# startService CORVANE DATA LOG [serve flags...]: runs `corvane serve` with its embedded
# storage in folder DATA on a free loopback port, its output in LOG, and sets servePid and url
# (the address it listens on). Fails, saying why, when the service does not start.
startService() {
  local corvane=$1 data=$2 log=$3
  shift 3
  "$corvane" serve --data "$data" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  servePid=$!
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on //p' "$log")
    [ -n "$url" ] && return 0
    kill -0 "$servePid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start: $(tail -n 3 "$log")" >&2
  return 1
}
