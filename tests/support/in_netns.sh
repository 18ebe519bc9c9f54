#!/bin/sh
# Runs a test command in a fresh network namespace with only loopback up, when
# we may create one; otherwise runs it as it is.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' netns "$@"
fi
exec "$@"
