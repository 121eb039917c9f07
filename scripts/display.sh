# Sourced by the test and benchmark scripts: when no display is set (CI, ssh), starts a
# private Xvfb and exports DISPLAY. The calling script owns its EXIT trap and calls
# stop_display from it.
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local displayfile
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  TARVEX_XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  if [ ! -s "$displayfile" ]; then echo "display.sh: Xvfb did not start" >&2; return 1; fi
  export DISPLAY=":$(cat "$displayfile")"
  rm -f "$displayfile"
  echo "display.sh: started Xvfb on $DISPLAY"
}
# Stops the Xvfb that ensure_display started, if any.
stop_display() {
  [ -z "${TARVEX_XVFB_PID:-}" ] || kill "$TARVEX_XVFB_PID" 2>/dev/null || true
}
