# Turns the enabled binary entries of the system's own release into source entries.
# deb822 stanzas (.sources) and one-line entries (.list) both come in; deb822 goes out.
function flush() {
  if (types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ ("(^|[ \t])" codename "([ \t-]|$)") && uris != "") {
    printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
    if (signed != "") printf "Signed-By: %s\n", signed
    printf "\n"
  }
  types = uris = suites = comps = signed = ""
}
FNR == 1 { flush() }
FILENAME ~ /\.sources$/ {
  if ($0 ~ /^[ \t]*$/) { flush(); next }
  if ($0 ~ /^#/) next
  key = tolower($1); sub(/^[^:]*:[ \t]*/, "")
  if (key == "types:") types = $0
  else if (key == "uris:") uris = $0
  else if (key == "suites:") suites = $0
  else if (key == "components:") comps = $0
  else if (key == "signed-by:") signed = $0
  next
}
FILENAME ~ /\.list$/ && $1 == "deb" {
  line = $0; sub(/^deb[ \t]+/, "", line)
  opts = ""
  if (line ~ /^\[/) { opts = line; sub(/\].*/, "", opts); sub(/^\[/, "", opts); sub(/^[^\]]*\][ \t]*/, "", line) }
  n = split(line, f, /[ \t]+/)
  if (n < 3 || f[2] !~ ("^" codename "([-/]|$)")) next
  c = f[3]; for (i = 4; i <= n; i++) c = c " " f[i]
  printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", f[1], f[2], c
  if (match(opts, /signed-by=[^ \t]+/)) printf "Signed-By: %s\n", substr(opts, RSTART + 10, RLENGTH - 10)
  printf "\n"
}
END { flush() }
