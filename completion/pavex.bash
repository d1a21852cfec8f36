# bash completion for pavex.
# Installed as share/bash-completion/completions/pavex, where bash-completion
# finds it on first use; it also works when sourced by hand, because it needs
# nothing but bash's own compgen.

# Network devices that -d can name: those the kernel lists, or, without
# sysfs, those that `ip -o link` shows (their "@peer" suffix removed).
_pavex_devices() {
  local dev
  if [[ -d /sys/class/net ]]; then
    for dev in /sys/class/net/*; do
      [[ -e $dev ]] && printf '%s\n' "${dev##*/}"
    done
  elif command -v ip >/dev/null 2>&1; then
    ip -o link show 2>/dev/null | while IFS=': ' read -r _ dev _; do
      printf '%s\n' "${dev%%@*}"
    done
  fi
}

_pavex() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The option that wants the current word as its argument: the last letter
  # of the previous word, when that word is a cluster of flags such as -qW.
  local wants=
  if [[ $prev =~ ^-[hXViwqpevxlDtTRM]*([sncdAIOSPFW])$ ]]; then
    wants=${BASH_REMATCH[1]}
  elif [[ $prev == --buffer-size ]]; then
    wants=B  # a number of KiB
  fi

  case $wants in
    W)
      mapfile -t COMPREPLY < <(compgen -W 'normal byline none' -- "$cur")
      return
      ;;
    I | O | F)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    d)
      # "any" is libpcap's pseudo-device that captures on every device.
      mapfile -t COMPREPLY < <(compgen -W "any $(_pavex_devices)" -- "$cur")
      return
      ;;
    ?)
      # A number or a character: nothing sensible to offer.
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-h -X -V -i -w -q -p -e -v -x -l -D -t -T -R -M
      -s -n -c -d -A -I -O -S -P -F -W
      --help --version --count --progress --buffer-size --ipv6 --vlan' -- "$cur")
  fi
}

complete -F _pavex pavex
