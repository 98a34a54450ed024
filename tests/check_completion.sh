#!/bin/sh
# The bash completion (doc/toxwd.bash-completion): first its function called
# as bash calls it, for each kind of word; then what a user gets from TAB
# in an interactive bash on a terminal (through script(1)), where bash
# itself hands over quoted words.
#   sh tests/check_completion.sh SOURCE_DIR
set -eu
completion=$1/doc/toxwd.bash-completion
command -v bash >/dev/null || { echo "no bash: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
mkdir sub
touch sub/deep.ppm
touch photo.ppm 'my file.pgm' a.ppm b.ppm '[ab].ppm' scan.PGM notes.txt
fails=0

# call EXPECTED WORD...: COMP_WORDS are the words, the last one being
# completed; the candidates, sorted and joined by "|", must be EXPECTED.
call() {
  expected=$1
  shift
  got=$(bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
                 _toxwd toxwd "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
                 printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd "|"' - "$completion" "$@" 2>&1) || true
  [ "$got" = "$expected" ] || { echo "completing '$*': '$got', not '$expected'"; fails=$((fails + 1)); }
}
call "-colors|-directcolor|-help|-indexed|-nodither|-pseudodepth|-quiet|-version" toxwd -
call "--colors|--directcolor|--help|--indexed|--nodither|--pseudodepth|--quiet|--version" toxwd --
call "-nodither" toxwd -n
call "1|10|11|12|13|14|15|16|2|3|4|5|6|7|8|9" toxwd --ps ""
call "128|16" toxwd -pseudodepth=4 -co 1
call "[ab].ppm|a.ppm|b.ppm|my file.pgm|photo.ppm|scan.PGM|sub" toxwd ""
call "sub/deep.ppm" toxwd sub/
call "[ab].ppm" toxwd "["
call "my file.pgm" toxwd -quiet "my f"
call "" toxwd n

# A word typed in an interactive bash, TAB (twice where it lists), and
# Enter: toxwd is a function that prints its arguments, or the listing
# shows. EXPECTED is a fixed string in what the terminal shows.
if command -v script >/dev/null && script -qec true /dev/null </dev/null >/dev/null 2>&1; then
  cat > rc <<'RC'
PS1='$ '
toxwd() { printf '<%s>\n' "$@"; }
RC
  echo ". '$completion'" >> rc
  typed() {
    printf '%b' "$1" > typed
    (sleep 0.5; cat typed; printf '\nexit\n') |
      INPUTRC=/dev/null TERM=dumb timeout 5 script -qec "bash --noprofile --rcfile '$tmp/rc' -i" /dev/null |
      tr -d '\r' > shown || true
    grep -qF -- "$2" shown || {
      echo "typing '$1': no '$2' in:"; sed 's/^/  | /' shown; fails=$((fails + 1))
    }
  }
  typed "toxwd 'ph\t" "<photo.ppm>"
  typed 'toxwd "my\t' "<my file.pgm>"
  typed 'toxwd my\\ f\t' "<my file.pgm>"
  typed 'toxwd \\[\t' "<[ab].ppm>"
  typed "toxwd '[\t" "<[ab].ppm>"
  typed 'toxwd "sub/\t' "<sub/deep.ppm>"
  typed "toxwd -\t\t" "-pseudodepth"
  typed "toxwd --q\t" "<--quiet>"
else
  echo "no script(1), or no terminal for it: the interactive cases skipped"
fi
[ "$fails" -eq 0 ] || exit 1
echo "completion ok"
