#!/bin/sh
# private_network.sh COMMAND [ARG...]
#
# Runs COMMAND in a network of its own: a new user and network namespace whose only interface is
# its loopback, up, with the documentation address 192.0.2.1 on it too. A test that must listen
# on an address that is not loopback listens on that one, here, where nothing outside the
# namespace can reach it. COMMAND sees QUILLET_TEST_PRIVATE_NETWORK=192.0.2.1.
#
# Exits 77 (ctest's skip) with a line saying why when this machine makes no such namespace.
set -eu
if ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "private_network: this machine makes no user and network namespace (unshare refused)" >&2
    exit 77
fi
exec unshare --user --map-root-user --net sh -euc '
    ip link set lo up
    ip address add 192.0.2.1/32 dev lo
    QUILLET_TEST_PRIVATE_NETWORK=192.0.2.1 exec "$@"
' private_network "$@"
