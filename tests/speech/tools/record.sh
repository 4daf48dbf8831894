# Sourced by the stand-in tools: appends one record (tool name, then each argument, each
# ended by NUL; the record ended by RS and a newline) to $HEARTHKIN_TOOL_LOG.
record_call() {
  [ -n "${HEARTHKIN_TOOL_LOG:-}" ] || return 0
  {
    printf '%s\000' "$TOOL_NAME"
    for arg in "$@"; do
      printf '%s\000' "$arg"
    done
    printf '\036\n'
  } >>"$HEARTHKIN_TOOL_LOG"
}
