# expect "WORDS..." "CANDIDATES": asks the completion function $complete_fn
# for the last word of WORDS ("" after a trailing space), as bash would, and
# compares the candidates with CANDIDATES (both space-separated, any order).
failed=0
expect() {
    local words=$1 want=$2
    read -ra COMP_WORDS <<<"$words"
    [[ $words == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$complete_fn"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    want=$(printf '%s\n' $want | sort | xargs)
    if [[ $got != "$want" ]]; then
        echo "FAIL: [$words] gave [$got], wanted [$want]"
        failed=1
    fi
}
