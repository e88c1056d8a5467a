#!/usr/bin/env bash
# quenda-render.exe under Wine, where its output goes in Windows' terms:
# names in any script, in and out, relative or with a drive letter; standard
# output as raw bytes into a pipe, refused on a console; NUL and CON written
# through and never made into files; an existing file replaced only by a
# finished render; a folder and a missing folder refused before any work.
#   windows_files_test.sh WINE-RUN QUENDA-RENDER-EXE
set -uo pipefail
wine_run=$1
render=$2
# shellcheck source=windows_test_lib.sh
. "$(dirname "$0")/windows_test_lib.sh"

header=94  # bytes before the first frame

make_tone "$dir/in.wav" 3
run_render in.wav ref.wav
expect_status 0
python3 "$check" "$dir/ref.wav" --frames-at-least $((2 * (65536 + 3 * 44100))) >/dev/null ||
    fail "the reference render is no WAV of the input"

echo "names in any script"
mkdir "$dir/Ordner ä"
cp "$dir/in.wav" "$dir/Eingang – 入力.wav"
run_render "Eingang – 入力.wav" "Ordner ä/Überton – ラジオ.wav"
expect_status 0
cmp "$dir/ref.wav" "$dir/Ordner ä/Überton – ラジオ.wav" || fail "the render under a name in other scripts differs"
# The same by absolute names with a drive letter (Wine's Z: is the Unix root).
windows_dir="Z:${dir//\//\\}"
run_render "$windows_dir\\in.wav" "$windows_dir\\Ordner ä\\absolute.wav"
expect_status 0
cmp "$dir/ref.wav" "$dir/Ordner ä/absolute.wav" || fail "the render by drive-letter names differs"
expect_no_temporary

echo "standard output is binary"
status=0
(cd "$dir" && "$wine_run" "$render" in.wav - 2>"$dir/stderr.txt" | cat >"$dir/piped.wav") || status=$?
expect_status 0
python3 "$check" "$dir/piped.wav" --stream >/dev/null || fail "standard output got no WAV stream"
# A text-mode stream would have made every LF byte of the audio CR LF.
cmp <(tail -c +$((header + 1)) "$dir/ref.wav") <(tail -c +$((header + 1)) "$dir/piped.wav") ||
    fail "the audio on standard output differs from the file's"
[ ! -e "$dir/-" ] || fail "a file named - was made"

echo "standard output on a console is refused"
# Under a pseudo-terminal Wine gives the program a console.
status=0
script -qec "cd '$dir' && '$wine_run' '$render' in.wav - 2>'$dir/stderr.txt'" /dev/null >"$dir/console.txt" ||
    status=$?
expect_status 1
expect_message "quenda-render: standard output is a console; redirect it or name a file"
[ "$(wc -c <"$dir/console.txt")" -lt 1000 ] || fail "WAV bytes went to the console"

echo "devices are written through"
for device in NUL nul "$windows_dir\\NUL"; do
    run_render in.wav "$device"
    expect_status 0
done
run_render in.wav CON  # no console under the test: CON cannot be opened
expect_status 1
expect_message "quenda-render: cannot open CON: "
status=0
script -qec "cd '$dir' && '$wine_run' '$render' in.wav CON 2>'$dir/stderr.txt'" /dev/null >/dev/null || status=$?
expect_status 0
for name in NUL nul CON con; do
    [ ! -e "$dir/$name" ] || fail "a file named $name was made"
done

echo "an existing file is replaced only by a finished render"
printf 'old' >"$dir/out.wav"
printf 'not audio %.0s' {1..1000} >"$dir/junk.wav"
run_render junk.wav out.wav
expect_status 1
[ "$(cat "$dir/out.wav")" = old ] || fail "a failed render touched the old file"
run_render in.wav out.wav
expect_status 0
cmp "$dir/ref.wav" "$dir/out.wav" || fail "the finished render did not replace the old file"
expect_no_temporary

echo "folders are refused before any work"
mkdir "$dir/folder.wav"
run_render none.wav folder.wav
expect_status 1
expect_message "quenda-render: cannot write a file over the folder folder.wav: "
[ -z "$(ls -A "$dir/folder.wav")" ] || fail "something was made in the folder"
run_render none.wav no/out.wav
expect_status 1
expect_message "quenda-render: no folder no for no/out.wav: "
[ ! -e "$dir/no" ] || fail "the missing folder was made"
expect_no_temporary

echo "the help names Windows' devices and interrupts"
(cd "$dir" && "$wine_run" "$render" --help >"$dir/help.txt" 2>/dev/null) || fail "--help failed"
for word in "NUL, CON" "Ctrl-C or Ctrl-Break" "--half-length N"; do
    grep -qF -- "$word" "$dir/help.txt" || fail "'$word' missing from the help"
done
echo "ok"
