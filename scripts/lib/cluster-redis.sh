# The Redis part of scripts/cluster: a master, one replica and three
# Sentinels watching them under the master name "gateway", quorum 2, the
# master judged down after 1 s without an answer. Each server's files are
# under DIR/redis/<port>/ (redis.conf or sentinel.conf, <port>.pid, log).
#
# Exports: GATEWAY_SENTINEL_MASTER (the master name), GATEWAY_SENTINEL_ADDRS
# (the three Sentinels, joined by ","), GATEWAY_REDIS_NODES (master and
# replica as first started, joined by ","; the Sentinels know which is master
# now) and GATEWAY_REDIS_CLUSTER_DIR.

cluster_redis_master=gateway

cluster_redis_pid() {  # DIR PORT
  cat "$1/redis/$2/$2.pid" 2>/dev/null
}

cluster_redis_start() {
  local dir=$1 base=$1/redis
  mkdir -p "$base"
  local ports=() port
  while ((${#ports[@]} < 5)); do
    port=$(free_port)
    [[ " ${ports[*]} " == *" $port "* ]] || ports+=("$port")
  done
  local master=${ports[0]} replica=${ports[1]}
  local sentinels=("${ports[@]:2}")

  for port in "$master" "$replica"; do
    mkdir -p "$base/$port"
    {
      echo "bind 127.0.0.1"
      echo "port $port"
      echo "dir $base/$port"
      echo "pidfile $base/$port/$port.pid"
      echo "logfile $base/$port/redis.log"
      echo "daemonize yes"
      echo 'save ""'
      echo "appendonly no"
      echo "maxclients 20000"
      [ "$port" = "$replica" ] && echo "replicaof 127.0.0.1 $master"
    } >"$base/$port/redis.conf"
    redis-server "$base/$port/redis.conf" >/dev/null
    cluster_wait_for "Redis on port $port" "$base" redis-cli -h 127.0.0.1 -p "$port" ping
  done
  cluster_wait_for "the replica's link to its master" "$base" \
    bash -c "redis-cli -h 127.0.0.1 -p $replica info replication | grep -q 'master_link_status:up'"

  for port in "${sentinels[@]}"; do
    mkdir -p "$base/$port"
    # Sentinel rewrites its own file as the cluster changes.
    cat >"$base/$port/sentinel.conf" <<CONF
bind 127.0.0.1
port $port
dir $base/$port
pidfile $base/$port/$port.pid
logfile $base/$port/sentinel.log
daemonize yes
sentinel monitor $cluster_redis_master 127.0.0.1 $master 2
sentinel down-after-milliseconds $cluster_redis_master 1000
sentinel failover-timeout $cluster_redis_master 10000
sentinel parallel-syncs $cluster_redis_master 1
CONF
    redis-sentinel "$base/$port/sentinel.conf" >/dev/null
  done
  for port in "${sentinels[@]}"; do
    # Ready once it has found the replica and the other two Sentinels.
    cluster_wait_for "Sentinel on port $port" "$base" bash -c \
      "redis-cli -h 127.0.0.1 -p $port sentinel master $cluster_redis_master | tr -d '\r' |
       awk 'p == \"num-slaves\" && \$0 >= 1 { s = 1 } p == \"num-other-sentinels\" && \$0 >= 2 { o = 1 } { p = \$0 } END { exit !(s && o) }'"
  done

  local addrs
  addrs=$(printf '127.0.0.1:%s,' "${sentinels[@]}")
  cat >>"$dir/env" <<ENV
export GATEWAY_REDIS_CLUSTER_DIR=$base
export GATEWAY_SENTINEL_MASTER=$cluster_redis_master
export GATEWAY_SENTINEL_ADDRS=${addrs%,}
export GATEWAY_REDIS_NODES=127.0.0.1:$master,127.0.0.1:$replica
ENV
  echo "Redis master on 127.0.0.1:$master, replica on 127.0.0.1:$replica," \
    "Sentinels on ${addrs%,} (data under $base)" >&2
}

cluster_redis_config() {
  local dir=$1 addrs
  addrs=$(sed -n 's/^export GATEWAY_SENTINEL_ADDRS=//p' "$dir/env")
  cat <<CONF
  # The pool "other" (slot lists) takes its master from the Sentinels.
  sentinel:
    other:
      master: $cluster_redis_master
      addresses: ["${addrs//,/\", \"}"]
CONF
}

cluster_redis_stop() {
  local dir=$1 pid d
  [ -d "$dir/redis" ] || return 0
  # Sentinels first, so that none starts a failover while the servers go.
  for d in $(ls -d "$dir"/redis/*/ 2>/dev/null | sort -r); do
    [ -f "$d/sentinel.conf" ] || continue
    pid=$(cluster_redis_pid "$dir" "$(basename "$d")") && kill "$pid" 2>/dev/null || true
  done
  for d in "$dir"/redis/*/; do
    pid=$(cluster_redis_pid "$dir" "$(basename "$d")") || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
