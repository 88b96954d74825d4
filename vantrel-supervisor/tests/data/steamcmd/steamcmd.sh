#!/bin/sh
# Stands in for Valve's steamcmd in tests: prints what steamcmd prints during an
# "+app_update", writes a server file into the install folder, and records how it was
# run in its HOME. The file "$HOME/mode" steers it: success (the default),
# missing-config-once, missing-config, fail, terms, silent, mute (closes its output and
# keeps running), late-success (ends at once and leaves a process that says it succeeded
# a moment later on the same output).
mode=$(cat "$HOME/mode" 2>/dev/null || echo success)
printf '%s\n' "$@" > "$HOME/args.txt"
printf 'HOME=%s\nSTEAM_PLATFORM=%s\n' "$HOME" "${STEAM_PLATFORM-unset}" > "$HOME/env.txt"
echo run >> "$HOME/runs.txt"
dir=
while [ $# -gt 0 ]; do
  if [ "$1" = "+force_install_dir" ]; then dir=$2; fi
  shift
done
echo "Redirecting stderr to '$HOME/Steam/logs/stderr.txt'"
printf '\033[1mLogging in user '"'"'anonymous'"'"' to Steam Public...OK\033[0m\n'
case "$mode" in
  terms)
    echo "pid $$"
    echo "Do you accept the Steam Subscriber Agreement? [y/N]"
    exec sleep 60
    ;;
  silent)
    echo "pid $$"
    exec sleep 60
    ;;
  mute)
    echo "pid $$"
    exec sleep 60 >/dev/null 2>&1
    ;;
  missing-config-once)
    if [ ! -f "$HOME/asked" ]; then
      touch "$HOME/asked"
      echo "ERROR! Failed to install app '4242' (Missing configuration)"
      exit 0
    fi
    ;;
  missing-config)
    echo "ERROR! Failed to install app '4242' (Missing configuration)"
    exit 0
    ;;
  fail)
    echo "ERROR! Failed to install app '4242' (No subscription)"
    exit 8
    ;;
  late-success)
    mkdir -p "$dir" && echo "server" > "$dir/server.x86_64"
    (sleep 0.3; echo "Success! App '4242' fully installed.") &
    exit 0
    ;;
esac
echo " Update state (0x61) downloading, progress: 50.00 (1048576 / 2097152)"
printf '\033[0m Update state (0x61) downloading, progress: 75.00 (1572864 / 2097152)\033[0m\n'
echo " Update state (0x61) downloading, progress: 0.00 (0 / 0)"
echo " Update state (0x81) verifying install, progress: 99.90 (10 / 10)"
echo " Update state (0x81) verifying install, progress: 100.00 (10 / 10)"
mkdir -p "$dir" && echo "server" > "$dir/server.x86_64"
echo "Success! App '4242' fully installed."
