#!/bin/sh
# Runs a command in a network namespace of its own whose loopback device also
# carries the link-local addresses of the container credentials service
# (169.254.170.2) and the EC2 instance metadata service (169.254.169.254), so
# that stand-ins can listen at the real addresses. Needs root (or the right
# capabilities). When the machine refuses, the command runs without the
# namespace, with CREDENTIALS_NETNS_REFUSED set to the reason, and the tests
# that need the addresses skip, printing it.
set -u
if [ "$(id -u)" != 0 ]; then
  reason="not root: network namespaces need CAP_SYS_ADMIN"
elif ! out=$(unshare --net true 2>&1); then
  reason="unshare --net refused: $out"
elif ! command -v ip >/dev/null 2>&1; then
  reason="no ip command (iproute2)"
else
  exec unshare --net sh -c '
    ip link set lo up &&
    ip addr add 169.254.169.254/32 dev lo &&
    ip addr add 169.254.170.2/32 dev lo &&
    CREDENTIALS_NETNS=1 exec "$@"' sh "$@"
fi
echo "network namespace unavailable: $reason" >&2
CREDENTIALS_NETNS_REFUSED="$reason" exec "$@"
