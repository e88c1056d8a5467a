# shellcheck shell=bash
# Debian source packages for what the project cross-builds, fetched with
# apt-get source through an apt configuration of the project's own: the
# deb-src entries are derived at run time from the machine's own apt sources
# (the same mirrors, suites, components and keys), and apt keeps their lists
# in a folder of ours. The machine's apt configuration, sources and lists are
# only read, never written, so nothing here can break its apt.
# Sourced by bash scripts; every function works in the folder $DS_DIR.
#   ds_prepare              derive the entries and fetch their lists when needed
#   ds_version PACKAGE      the newest source version the entries offer
#   ds_fetch PACKAGE VERSION FOLDER   download it there (.dsc and tarballs)

DS_DIR=${DS_DIR:-}

ds_fail() {
    echo "debian-source: $*" >&2
    return 1
}

# apt-get and apt-cache with our sources and lists in place of the machine's.
# Its keyrings, preferences and proxy settings still apply.
ds_apt() {
    local tool=$1
    shift
    local opts=(
        -o "Dir::Etc::SourceList=$DS_DIR/sources.list"
        -o "Dir::Etc::SourceParts=$DS_DIR/sources.list.d"
        -o "Dir::State::Lists=$DS_DIR/lists"
        -o "Dir::Cache=$DS_DIR/cache"
        -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
        -o "Acquire::Languages=none"
    )
    # As root, apt downloads as the user _apt, which cannot enter a private
    # folder under root's home; say so up front instead of a warning per file.
    if [ "$(id -u)" -eq 0 ]; then opts+=(-o "APT::Sandbox::User=root"); fi
    "$tool" "${opts[@]}" "$@"
}

# The suites a source entry is derived for: this release's own, its updates
# and its security updates. Backports, proposed updates and other vendors'
# suites (which often have no deb-src at all) are left out, so that the
# source is the one the machine's own packages are built from.
ds_codename() {
    local codename=""
    if [ -r /etc/os-release ]; then
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fi
    echo "$codename"
}

# Writes deb-src entries for the machine's deb entries: one-line entries to
# our sources.list, deb822 stanzas to our sources.list.d/derived.sources.
# Prints nothing; fails when no entry is left.
ds_derive() {
    local list parts codename
    eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
    codename=$(ds_codename)
    local one_line=() deb822=()
    [ -n "${list:-}" ] && [ -r "$list" ] && one_line+=("$list")
    if [ -n "${parts:-}" ] && [ -d "$parts" ]; then
        local f
        for f in "$parts"*.list; do [ -r "$f" ] && one_line+=("$f"); done
        for f in "$parts"*.sources; do [ -r "$f" ] && deb822+=("$f"); done
    fi
    mkdir -p "$DS_DIR/sources.list.d"

    # The awk programs share one suite test: the codename alone, or with
    # -updates or -security; with no codename known, anything but backports,
    # proposed updates and experimental.
    local suite_ok='
        function suite_ok(s,    base) {
            if (codename == "") return s !~ /(backports|proposed|experimental)/
            return s == codename || s == codename "-updates" || s == codename "-security" || s == codename "/updates"
        }'

    {
        [ ${#one_line[@]} -eq 0 ] || awk -v codename="$codename" "$suite_ok"'
            /^[ \t]*(#|$)/ { next }
            $1 != "deb" && $1 != "deb-src" { next }
            {
                i = 2; opts = ""
                if ($2 ~ /^\[/) {
                    opts = $2
                    while ($i !~ /\]$/ && i < NF) { i++; opts = opts " " $i }
                    i++
                }
                uri = $i; suite = $(i + 1)
                if (uri ~ /^cdrom:/ || !suite_ok(suite)) next
                line = "deb-src " (opts == "" ? "" : opts " ") uri " " suite
                for (j = i + 2; j <= NF && $j !~ /^#/; j++) line = line " " $j
                if (!(line in seen)) { seen[line] = 1; print line }
            }' "${one_line[@]}"
    } >"$DS_DIR/sources.list.new"

    {
        [ ${#deb822[@]} -eq 0 ] || awk -v codename="$codename" "$suite_ok"'
            function flush(    k, n, s, kept, i, out) {
                if (nf == 0) return
                if (tolower(val["enabled"]) == "no" || val["types"] !~ /(^|[ \t])deb([ \t]|$)/ ||
                    val["uris"] ~ /^[ \t]*cdrom:/) { nf = 0; delete val; return }
                n = split(val["suites"], s, /[ \t]+/); kept = ""
                for (i = 1; i <= n; i++) if (s[i] != "" && suite_ok(s[i])) kept = kept (kept == "" ? "" : " ") s[i]
                if (kept == "") { nf = 0; delete val; return }
                out = ""
                for (i = 1; i <= nf; i++) {
                    k = tolower(name[i])
                    if (k == "types") out = out "Types: deb-src\n"
                    else if (k == "suites") out = out "Suites: " kept "\n"
                    else out = out text[i]
                }
                if (!(out in seen)) { seen[out] = 1; printf "%s\n", out }
                nf = 0; delete val
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (nf > 0) text[nf] = text[nf] $0 "\n"; next }
            {
                nf++; name[nf] = substr($0, 1, index($0, ":") - 1); text[nf] = $0 "\n"
                v = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
                val[tolower(name[nf])] = v
            }
            END { flush() }' "${deb822[@]}"
    } >"$DS_DIR/sources.list.d/derived.sources.new"

    if ! [ -s "$DS_DIR/sources.list.new" ] && ! [ -s "$DS_DIR/sources.list.d/derived.sources.new" ]; then
        rm -f "$DS_DIR/sources.list.new" "$DS_DIR/sources.list.d/derived.sources.new"
        ds_fail "no Debian entry for '${codename:-this release}' in the machine's apt sources to derive deb-src from"
        return 1
    fi
    # Rewritten only when they change, and a change makes the lists stale.
    local changed=0 name
    for name in sources.list sources.list.d/derived.sources; do
        if cmp -s "$DS_DIR/$name.new" "$DS_DIR/$name"; then
            rm -f "$DS_DIR/$name.new"
        else
            mv -f "$DS_DIR/$name.new" "$DS_DIR/$name"
            changed=1
        fi
    done
    if [ "$changed" -eq 1 ]; then rm -f "$DS_DIR/lists/.fresh"; fi
}

# Our lists are fetched when the entries changed, when they were never
# fetched, or when the machine's apt has fetched a newer release file for the
# same suite since we last did (its lists use the same file names as ours, and
# apt dates a list by the server's time). Otherwise no network is touched. A
# failed fetch with older lists at hand goes on with them.
ds_prepare() {
    [ -n "$DS_DIR" ] || ds_fail "DS_DIR is not set" || return 1
    mkdir -p "$DS_DIR/lists/partial" "$DS_DIR/cache"
    # Calls at the same time take turns: apt does not wait for its own lock.
    local lock
    exec {lock}>"$DS_DIR/prepare.lock"
    flock "$lock"
    local rc=0
    ds_prepare_locked || rc=$?
    exec {lock}>&-
    return "$rc"
}

ds_prepare_locked() {
    ds_derive || return 1

    local system_lists stale=0 f theirs fetched
    eval "$(apt-config shell system_lists Dir::State::Lists/d)"
    if [ -e "$DS_DIR/lists/.fresh" ]; then
        fetched=$(stat -c %Y "$DS_DIR/lists/.fresh")
        for f in "$DS_DIR"/lists/*Release; do
            theirs="${system_lists:-/nonexistent/}${f##*/}"
            if [ -e "$f" ] && [ "$theirs" -nt "$f" ] && [ "$(stat -c %Z "$theirs")" -gt "$fetched" ]; then
                stale=1
            fi
        done
    else
        stale=1
    fi
    [ "$stale" -eq 1 ] || return 0

    echo "debian-source: fetching the source lists" >&2
    rm -f "$DS_DIR/lists/.fresh"
    if ds_apt apt-get -qq update --error-on=any >&2; then
        touch "$DS_DIR/lists/.fresh"
    elif compgen -G "$DS_DIR/lists/*Sources*" >/dev/null; then
        echo "debian-source: could not refresh the source lists; going on with the ones fetched before" >&2
    else
        ds_fail "apt-get update failed for the derived deb-src entries in $DS_DIR"
        return 1
    fi
}

ds_version() {
    local package=$1 best="" v
    while read -r v; do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done < <(ds_apt apt-cache showsrc --only-source "$package" 2>/dev/null | awk '/^Version:/ { print $2 }')
    [ -n "$best" ] || ds_fail "no source package '$package' in the derived deb-src entries" || return 1
    echo "$best"
}

ds_fetch() {
    local package=$1 version=$2 folder=$3
    mkdir -p "$folder"
    (cd "$folder" && ds_apt apt-get -qq source --download-only "$package=$version" >&2) ||
        ds_fail "apt-get source $package=$version failed"
}
