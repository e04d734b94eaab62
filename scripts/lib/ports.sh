# Shell helpers about local TCP ports, sourced by scripts/services and
# scripts/demo.

# A port below the kernel's ephemeral range (outgoing connections take theirs
# from there) that no socket in any state uses now.
free_port() {
  local port low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 200); do
    port=$((10000 + RANDOM % (low - 10000)))
    if port_is_free "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Whether no socket in any state uses this local port.
port_is_free() {
  ! ss -Htan "sport = :$1" 2>/dev/null | grep -q .
}
