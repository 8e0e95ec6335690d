# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The usage text of a script, from its opening comment: the lines indented by
# three blanks or more after "#", which are the script's command lines and
# what is said of each. Sourced; print_usage "$0" prints them.
print_usage() {
  awk 'NR == 1 && /^#!/ {next} !/^#/ {exit} /^#   / {sub(/^# /, ""); print}' \
    "$1"
}
