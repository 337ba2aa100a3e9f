#!/bin/sh
# Runs a command in network and mount namespaces of its own, with the
# loopback device up and a private /etc/resolv.conf that names 127.0.0.1 as
# the only name server: a DNS stand-in on 127.0.0.1:53 then answers every
# lookup, and the command may rewrite the file (the host's stays as it is).
# DNS_NETNS=1 tells the command it runs there; DNS_NETNS_OUTER names the
# mount namespace outside, so that it can make sure before writing. Needs
# root. When the machine refuses, the command runs without the namespaces,
# with DNS_NETNS_REFUSED set to the reason, and the tests that need them skip.
set -u
if [ "$(id -u)" != 0 ]; then
  reason="not root: namespaces need CAP_SYS_ADMIN"
elif ! out=$(unshare --mount --net true 2>&1); then
  reason="unshare --mount --net refused: $out"
elif ! command -v ip >/dev/null 2>&1; then
  reason="no ip command (iproute2)"
elif [ ! -f /etc/resolv.conf ]; then
  reason="no /etc/resolv.conf to stand in for"
else
  DNS_NETNS_OUTER=$(readlink /proc/self/ns/mnt)
  export DNS_NETNS_OUTER
  exec unshare --mount --net sh -c '
    set -e
    ip link set lo up
    conf=$(mktemp)
    echo "nameserver 127.0.0.1" >"$conf"
    mount --bind "$conf" /etc/resolv.conf
    rm -f "$conf"
    DNS_NETNS=1 exec "$@"' sh "$@"
fi
echo "namespaces unavailable: $reason" >&2
DNS_NETNS_REFUSED="$reason" exec "$@"
