# The Galera part of scripts/cluster: three MariaDB nodes of one Galera
# cluster. Node 1 bootstraps it, nodes 2 and 3 join by rsync state transfer
# one after the other; the start returns once all three are synced, with
# sql/schema.sql loaded and the user "gateway" (password
# GATEWAY_MYSQL_PASSWORD, default gateway-test) made.
#
# Exports: GATEWAY_GALERA_ADDRS (the three client addresses joined by ","),
# GATEWAY_GALERA_NODE<n> (node n's address), GATEWAY_GALERA_SOCKET<n> (its
# socket, for root) and GATEWAY_GALERA_DIR.
#
# Node n keeps its data, socket, pid and error log under DIR/galera/n and
# its options in DIR/galera/n.cnf, so that a test can kill a node and start
# it again with `mariadbd --defaults-file=DIR/galera/n.cnf`.
#
# Durability: innodb_flush_log_at_trx_commit=1 on every node, as the gateway
# needs (see the operator guide); buffer pools are small so that three nodes
# fit a small machine. Failure detection is tighter than Galera's defaults
# (a silent node is suspected after 2 s), which suits one host.
#
# Run as root, the nodes run as the `mysql` user: the rsync state transfer
# writes the joining node's data as the user the node runs as, and as root
# its rsync daemon would write as `nobody`.

galera_provider=/usr/lib/galera/libgalera_smm.so
galera_nodes=3
galera_login=gateway
galera_password=${GATEWAY_MYSQL_PASSWORD:-gateway-test}

# The user the nodes run as, and who owns their files.
galera_user() {
  if [ "$(id -u)" -eq 0 ]; then echo mysql; else id -un; fi
}

galera_write_cnf() {
  local dir=$1 n=$2 port=$3 gcomm=$4 cluster=$5 ist=$6 sst=$7
  local node="$dir/galera/$n"
  cat >"$dir/galera/$n.cnf" <<CNF
[mariadbd]
user=$(galera_user)
datadir=$node/data
socket=$node/mysql.sock
pid-file=$node/mysql.pid
log-error=$node/mysql.err
bind-address=127.0.0.1
port=$port
skip-name-resolve
max-connections=1000
max-allowed-packet=256M
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
innodb-buffer-pool-size=32M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=1
binlog-format=ROW
default-storage-engine=InnoDB
innodb-autoinc-lock-mode=2
# Each node hands out ids of its own: an id that a lost node took for a row
# it never committed is never another row's (the gateway's unknown charges
# are found by their row's id).
wsrep-auto-increment-control=OFF
auto-increment-increment=$galera_nodes
auto-increment-offset=$n
wsrep-on=ON
wsrep-provider=$galera_provider
wsrep-cluster-name=gateway
wsrep-cluster-address=gcomm://$cluster
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:$gcomm
wsrep-node-incoming-address=127.0.0.1:$port
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:$sst
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=32M;evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.inactive_check_period=PT0.5S;evs.keepalive_period=PT0.5S;pc.wait_prim_timeout=PT5S"
wsrep-slave-threads=2
CNF
}

galera_sql() {
  local dir=$1 n=$2
  shift 2
  mariadb --no-defaults --socket="$dir/galera/$n/mysql.sock" -uroot "$@"
}

galera_synced() {
  local dir=$1 n=$2 state
  state=$(galera_sql "$dir" "$n" -N -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state'" 2>/dev/null | cut -f2)
  [ "$state" = 4 ]
}

galera_wait() {
  local what=$1 dir=$2
  shift 2
  for _ in $(seq 1 1200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$what did not come up; see the logs under $dir/galera" >&2
  return 1
}

cluster_galera_start() {
  local dir=$1 n
  mkdir -p "$dir/galera"
  # The nodes' user must reach their folders.
  chmod 755 "$dir" "$dir/galera"
  local ports=() gcomms=() cluster=""
  local used=" "
  pick() {
    local p
    p=$(free_port)
    while [[ $used == *" $p "* ]]; do p=$(free_port); done
    echo "$p"
  }
  for n in $(seq 1 $galera_nodes); do
    ports[n]=$(pick); used+="${ports[n]} "
    gcomms[n]=$(pick); used+="${gcomms[n]} "
    cluster+="${cluster:+,}127.0.0.1:${gcomms[n]}"
  done
  for n in $(seq 1 $galera_nodes); do
    local ist sst
    ist=$(pick); used+="$ist "
    sst=$(pick); used+="$sst "
    mkdir -p "$dir/galera/$n/data"
    galera_write_cnf "$dir" "$n" "${ports[n]}" "${gcomms[n]}" "$cluster" "$ist" "$sst"
  done
  chown -R "$(galera_user)" "$dir/galera"

  mariadb-install-db --defaults-file="$dir/galera/1.cnf" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/galera/install.log" 2>&1
  mariadbd --defaults-file="$dir/galera/1.cnf" --wsrep-new-cluster >/dev/null 2>&1 &
  galera_wait "Galera node 1" "$dir" galera_synced "$dir" 1
  galera_sql "$dir" 1 <<SQL
CREATE USER IF NOT EXISTS '$galera_login'@'127.0.0.1' IDENTIFIED BY '$galera_password';
CREATE USER IF NOT EXISTS '$galera_login'@'localhost' IDENTIFIED BY '$galera_password';
GRANT ALL PRIVILEGES ON *.* TO '$galera_login'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$galera_login'@'localhost' WITH GRANT OPTION;
SQL
  galera_sql "$dir" 1 <"$root/sql/schema.sql"
  # The joiners take node 1's data one after the other.
  for n in $(seq 2 $galera_nodes); do
    mariadbd --defaults-file="$dir/galera/$n.cnf" >/dev/null 2>&1 &
    galera_wait "Galera node $n" "$dir" galera_synced "$dir" "$n"
  done

  local addrs=""
  for n in $(seq 1 $galera_nodes); do addrs+="${addrs:+,}127.0.0.1:${ports[n]}"; done
  echo "$addrs" >"$dir/galera/addresses"
  {
    echo "export GATEWAY_GALERA_DIR=$dir/galera"
    echo "export GATEWAY_GALERA_ADDRS=$addrs"
    for n in $(seq 1 $galera_nodes); do
      echo "export GATEWAY_GALERA_NODE$n=127.0.0.1:${ports[n]}"
      echo "export GATEWAY_GALERA_SOCKET$n=$dir/galera/$n/mysql.sock"
    done
  } >>"$dir/env"
  echo "Galera nodes on 127.0.0.1:${ports[1]},${ports[2]},${ports[3]} (data under $dir/galera)" >&2
}

cluster_galera_config() {
  local dir=$1
  cat <<YAML
  mysql:
    address: "$(cat "$dir/galera/addresses")"
    userName: $galera_login
    dbName: thirdparty
    # passWord: empty, taken from GATEWAY_MYSQL_PASSWORD
YAML
}

cluster_galera_stop() {
  local dir=$1 n pid
  # The joiners first: the last node to stop is the one that can bootstrap again.
  for n in $(seq $galera_nodes -1 1); do
    local file="$dir/galera/$n/mysql.pid"
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$file"
  done
}
