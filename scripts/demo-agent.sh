#!/usr/bin/env bash
# The demo's stand-in agent, used when no real agent program is on PATH: it
# prints a prompt, takes in what is typed into its terminal (the terminal
# echoes it) and, once the typing stops, says what it received, the way an
# agent would acknowledge a message. It runs nothing it is sent.
printf 'demo stand-in agent: it shows every message typed to it\n'
while IFS= read -r -p '> ' first; do
  lines=("$first")
  # A message is typed as one burst of lines and then Enter: gather the burst.
  while IFS= read -r -t 0.5 more; do lines+=("$more"); done
  # The terminal has shown the whole text as it was typed; name what came in.
  printf '\n[stand-in agent] received a message of %d line(s), the last one:\n  %s\n' \
    "${#lines[@]}" "${lines[${#lines[@]}-1]}"
done
