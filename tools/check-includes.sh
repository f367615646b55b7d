#!/bin/sh
# Fails when a source file under src/ includes a header of a module it may
# not depend on. Dependencies point one way:
#   support -> entropy, match -> model -> parse -> stream -> lib -> cli
# with console beside lib (used by cli only); model takes only
# match/match_table.h from match, and the decoder's sources never reach
# into parse/ or a finder. Usage: tools/check-includes.sh [SRC_DIR]
set -eu
src=${1:-$(dirname "$0")/../src}

allowed() {
    case $1 in
        support) echo "support" ;;
        entropy) echo "support entropy" ;;
        match) echo "support match" ;;
        model) echo "support entropy match model" ;;
        parse) echo "support entropy match model parse" ;;
        stream) echo "support entropy match model parse stream" ;;
        lib) echo "support entropy match model parse stream lib dova.h" ;;
        console) echo "console" ;;
        cli) echo "cli console dova.h" ;;
        *) echo "" ;;
    esac
}

bad=0
for file in $(find "$src" -name '*.h' -o -name '*.cpp' | sort); do
    module=$(basename "$(dirname "$file")")
    ok=$(allowed "$module")
    for inc in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        target=${inc%%/*}
        case " $ok " in
            *" $target "*) ;;
            *) echo "$file: $module may not include $inc"; bad=1 ;;
        esac
        if [ "$module" = model ] && [ "$target" = match ] && [ "$inc" != match/match_table.h ]; then
            echo "$file: the model takes only match/match_table.h from match, not $inc"
            bad=1
        fi
        case $file in
            */stream/decoder.*|*/stream/decode_*|*/stream/trailer.*|*/stream/frame_walk.*)
                case $inc in
                    parse/*|match/match_finder*)
                        echo "$file: the decoder path may not include $inc"
                        bad=1 ;;
                esac ;;
        esac
    done
done
exit $bad
