# The outside programs' versions, in one place; sourced by the other scripts.
#
# sing-box v1.13.15: the first 1.13 release served here whose TUN system
# stack keys its TCP translation table by source and destination (earlier
# releases key it by the source alone, so a source port reused towards a
# second destination is matched to the stale entry and never connects).
SINGBOX_VERSION=v1.13.15
SINGBOX_TAGS=with_gvisor,with_utls,with_clash_api
# Xray-core (tag v26.3.27) as the Go module proxy names it: the VLESS server
# most providers run, used by the interop tests as a server only.
XRAY_VERSION=v1.260327.0
QUARLO_CACHE_DIR="${QUARLO_CACHE_DIR:-$HOME/.cache/quarlotun}"
SINGBOX_DIR="$QUARLO_CACHE_DIR/sing-box-$SINGBOX_VERSION"
