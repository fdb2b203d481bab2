#!/usr/bin/env bash
# A Slurm cluster of several nodes on this machine, for tests and benchmarks; needs root.
# Every node is a network namespace with a veth on a bridge of its own; munged and slurmctld run
# on the bridge side, one slurmd per namespace. All traffic stays on the bridge and loopback.
#
#   slurm-cluster.sh start FOLDER NODES [CORES...]
#                                         the cluster's files go to FOLDER; FOLDER/slurm.conf;
#                                         node K's slurmd and tasks pinned to the K-th CORES
#                                         list (taskset's form, such as 0-1) when one is given
#   slurm-cluster.sh kill-node FOLDER K   kills every process of node K's namespace
#   slurm-cluster.sh stop FOLDER          cancels the jobs, stops every daemon, removes the links
#   slurm-cluster.sh leftovers FOLDER     prints what of the cluster still runs or exists
#
# `start` stops what it started when it fails; `stop` may be run any number of times.
set -euo pipefail

command=${1:?usage: slurm-cluster.sh start|kill-node|stop|leftovers FOLDER ...}
folder=$(cd "${2:?no cluster folder}" && pwd)
names="$folder/cluster.names"

free_port() { # a TCP port nothing listens on, on any address
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

wait_until() { # wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

pid_of() { [ -s "$1" ] && cat "$1" || true; }

queue_empty() { [ -z "$(squeue -h -o %i 2>/dev/null)" ]; }

nodes_idle() { # every node of the partition idle
  local states
  states=$(sinfo -h -N -o %T 2>/dev/null) || return 1
  [ "$(grep -c '^idle$' <<<"$states")" -eq "$count" ]
}

start() {
  count=${1:?no node count}
  shift
  local cores=("$@")
  # Names short enough for a link (15 characters), unique per cluster.
  local id
  id=$(od -An -N2 -tx2 /dev/urandom | tr -d ' ')
  local subnet=""
  for _ in $(seq 20); do
    local candidate="10.213.$((RANDOM % 256))"
    if ! ip -4 -o addr show | grep -q " $candidate\."; then
      subnet=$candidate
      break
    fi
  done
  [ -n "$subnet" ] || { echo "no free 10.213.x.0/24 subnet" >&2; exit 1; }
  {
    echo "id=$id"
    echo "subnet=$subnet"
    echo "count=$count"
    echo "bridge=bv${id}br"
  } >"$names"
  trap 'stop >/dev/null 2>&1' ERR
  local bridge="bv${id}br"

  ip link add "$bridge" type bridge
  ip addr add "$subnet.1/24" dev "$bridge"
  ip link set "$bridge" up
  for k in $(seq "$count"); do
    local ns="bv${id}-node$k"
    ip netns add "$ns"
    echo "netns$k=$ns" >>"$names"
    ip link add "bv${id}v$k" type veth peer name eth0 netns "$ns"
    ip link set "bv${id}v$k" master "$bridge" up
    ip -n "$ns" addr add "$subnet.$((10 + k))/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
  done

  mkdir -p "$folder/munge" "$folder/state" "$folder/log"
  chmod 0700 "$folder/munge"
  mungekey --create --keyfile="$folder/munge/munge.key"
  chmod 0400 "$folder/munge/munge.key"
  local socket="$folder/munge/munge.socket"
  munged --force --key-file="$folder/munge/munge.key" --socket="$socket" \
    --pid-file="$folder/munged.pid" --log-file="$folder/log/munged.log" \
    --seed-file="$folder/munge/munged.seed"
  wait_until 10 test -S "$socket"

  local nodes=""
  for k in $(seq "$count"); do
    nodes+="NodeName=node$k NodeAddr=$subnet.$((10 + k)) CPUs=2 State=UNKNOWN"$'\n'
    mkdir -p "$folder/spool/node$k"
  done
  # Short timeouts: a lost node is DOWN in seconds and its batch tasks are requeued.
  cat >"$folder/slurm.conf" <<EOF
ClusterName=brimvault
SlurmctldHost=localhost($subnet.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket,cred_expire=5
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool/%n
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd-%n.pid
SlurmctldLogFile=$folder/log/slurmctld.log
SlurmdLogFile=$folder/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SchedulerParameters=bf_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdTimeout=5
MessageTimeout=2
ReturnToService=2
JobRequeue=1
MpiDefault=none
${nodes}PartitionName=render Nodes=node[1-$count] Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$folder/slurm.conf"
  slurmctld -f "$SLURM_CONF"
  for k in $(seq "$count"); do
    # Not `ip netns exec`: it remounts /sys, and slurmd then cannot reach its cgroups.
    local pin=()
    if [ -n "${cores[$((k - 1))]:-}" ]; then pin=(taskset -c "${cores[$((k - 1))]}"); fi
    nsenter --net="/run/netns/bv${id}-node$k" unshare --uts "${pin[@]}" \
      sh -c "hostname node$k && exec slurmd -N node$k -f '$SLURM_CONF'"
  done
  if ! wait_until 30 nodes_idle; then
    echo "the nodes did not come up:" >&2
    sinfo -N >&2 || true
    tail -n 20 "$folder"/log/*.log >&2 || true
    exit 1
  fi
  trap - ERR
}

namespace_pids() { ip netns pids "$1" 2>/dev/null || true; }

kill_node() {
  # shellcheck disable=SC1090
  source "$names"
  local ns="bv${id}-node${1:?no node number}"
  # Until none is left: a dying slurmstepd may still fork.
  for _ in $(seq 50); do
    local pids
    pids=$(namespace_pids "$ns")
    [ -n "$pids" ] || return 0
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  echo "processes left in $ns: $(namespace_pids "$ns")" >&2
  return 1
}

stop() {
  [ -f "$names" ] || return 0
  # shellcheck disable=SC1090
  source "$names"
  export SLURM_CONF="$folder/slurm.conf"
  local ctld
  ctld=$(pid_of "$folder/slurmctld.pid")
  if alive "$ctld"; then
    # With jobs left, the steps' daemons keep retrying to reach the controller for minutes.
    scancel --quiet $(squeue -h -o %i 2>/dev/null) 2>/dev/null || true
    wait_until 15 queue_empty || true
    scontrol shutdown >/dev/null 2>&1 || true
    wait_until 10 bash -c "! kill -0 $ctld 2>/dev/null" || kill -KILL "$ctld" 2>/dev/null || true
  fi
  for k in $(seq "$count"); do
    local ns="bv${id}-node$k"
    [ -e "/run/netns/$ns" ] || continue
    wait_until 5 bash -c "[ -z \"\$(ip netns pids $ns)\" ]" || kill_node "$k" || true
    ip netns del "$ns" 2>/dev/null || true
  done
  local munged
  munged=$(pid_of "$folder/munged.pid")
  if alive "$munged"; then
    kill "$munged"
    wait_until 5 bash -c "! kill -0 $munged 2>/dev/null" || kill -KILL "$munged" 2>/dev/null || true
  fi
  # A veth goes with its namespace; the bridge is left.
  for k in $(seq "$count"); do ip link del "bv${id}v$k" 2>/dev/null || true; done
  ip link del "$bridge" 2>/dev/null || true
}

leftovers() {
  [ -f "$names" ] || return 0
  # shellcheck disable=SC1090
  source "$names"
  local pid
  for file in "$folder/munged.pid" "$folder/slurmctld.pid"; do
    pid=$(pid_of "$file")
    if alive "$pid"; then echo "process $pid of $(basename "$file" .pid)"; fi
  done
  ip -o link show | grep -o "bv${id}[a-z0-9]*" | sort -u | sed 's/^/link /' || true
  ip netns list | grep -o "bv${id}-node[0-9]*" | sed 's/^/namespace /' || true
}

case "$command" in
  start) shift 2 && start "$@" ;;
  kill-node) kill_node "${3:-}" ;;
  stop) stop ;;
  leftovers) leftovers ;;
  *) echo "unknown command: $command" >&2; exit 2 ;;
esac
