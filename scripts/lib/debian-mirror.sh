# debian_mirror: prints the Debian mirror this machine's apt uses for
# Debian 12 (bookworm), for making a fresh root with debootstrap from the
# same place (sourced). It reads the one-line sources (/etc/apt/sources.list,
# /etc/apt/sources.list.d/*.list) and the deb822 ones
# (/etc/apt/sources.list.d/*.sources) and takes the first enabled "deb"
# entry for the suite bookworm itself (not -updates or -security); without
# one, deb.debian.org.
#
# APT_DIR (default /etc/apt) lets a test give it other files.
debian_mirror() {
    local apt=${APT_DIR:-/etc/apt} files=() f uri
    [[ -f $apt/sources.list ]] && files+=("$apt/sources.list")
    for f in "$apt"/sources.list.d/*.list "$apt"/sources.list.d/*.sources; do
        [[ -f $f ]] && files+=("$f")
    done
    uri=$(
        for f in "${files[@]}"; do
            if [[ $f == *.sources ]]; then
                # Paragraphs of "Field: value" lines; a field's value may go
                # on over indented lines, which only Signed-By does in
                # practice.
                awk -v RS= '{
                    types = uris = suites = ""; enabled = "yes"
                    n = split($0, lines, "\n")
                    for (i = 1; i <= n; i++) {
                        line = lines[i]
                        if (line ~ /^#/ || line !~ /^[A-Za-z-]+:/) continue
                        field = tolower(substr(line, 1, index(line, ":") - 1))
                        value = substr(line, index(line, ":") + 1)
                        if (field == "types") types = value
                        else if (field == "uris") uris = value
                        else if (field == "suites") suites = value
                        else if (field == "enabled") enabled = value
                    }
                    if (enabled ~ /no/ || (" " types " ") !~ /[ \t]deb[ \t]/) next
                    if ((" " suites " ") !~ /[ \t]bookworm[ \t]/) next
                    m = split(uris, u, " ")
                    for (k = 1; k <= m; k++) if (u[k] != "") { print u[k]; break }
                }' "$f"
            else
                sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
                    awk '$1 == "deb" && $3 == "bookworm" { print $2 }'
            fi
        done | head -1
    )
    echo "${uri:-http://deb.debian.org/debian}"
}
