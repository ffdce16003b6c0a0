# Sourced by the README's two commands (tools/build-and-run.sh, tools/run-tests.sh); $root is the
# checkout. Root is needed for one thing only: installing missing Debian packages, for which
# tools/install-deps.sh asks sudo itself. Everything else runs as the user who owns the work:
#
#  - a normal user: runs as that user throughout;
#  - a normal user through sudo (SUDO_USER names another user than root): installs the packages
#    as root, then runs the whole script again as that user, with that user's HOME, so the bundle
#    goes to that user's ~/.vst3 and nothing in the checkout becomes root's;
#  - root without SUDO_USER (a container, CI): runs as root throughout.

# install_deps_as_caller <script> <its arguments...>: installs what is missing, then, when started
# through sudo, runs <script> again as the calling user and does not return.
install_deps_as_caller() {
  local script=$1
  shift
  bash "$root/tools/install-deps.sh"
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] || return 0
  local uid
  uid=$(id -u "$SUDO_USER" 2>/dev/null) || {
    echo "$(basename "$script"): SUDO_USER names no user ($SUDO_USER)" >&2
    exit 1
  }
  [ "$uid" -ne 0 ] || return 0
  if ! runuser -u "$SUDO_USER" -- test -w "$root" -a -x "$root"; then
    echo "$(basename "$script"): $SUDO_USER, who started this through sudo, cannot write the checkout $root;" \
      "run it as the checkout's owner without sudo (or, to do everything as root: sudo env -u SUDO_USER bash $(printf %q "$script"))" >&2
    exit 1
  fi
  echo "$(basename "$script"): packages done as root; going on as $SUDO_USER" >&2
  exec runuser -u "$SUDO_USER" -- bash "$script" "$@"
}

# require_own_folders <folder>...: fails, naming them, when folders of the checkout that this run
# writes into hold files of another user (as an earlier run with sudo left them), before anything
# is built. Nothing is removed; the message says how to take them over.
require_own_folders() {
  [ "$(id -u)" -ne 0 ] || return 0
  local folder foreign=()
  for folder in "$@"; do
    if [ -e "$root/$folder" ] && [ -n "$(find "$root/$folder" ! -user "$(id -u)" -print -quit)" ]; then
      foreign+=("$folder")
    fi
  done
  [ ${#foreign[@]} -eq 0 ] && return 0
  echo "these folders of $root hold files of another user (an earlier run as root?): ${foreign[*]}" >&2
  echo "take them over first, or remove them:" >&2
  echo "  cd $(printf %q "$root") && sudo chown -R $(printf %q "$(id -un)"): ${foreign[*]}" >&2
  exit 1
}
