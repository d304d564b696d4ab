# Sourced: the newest symbol versions an artifact may need of a device, per
# family, and the check of one ELF file against them; the caller defines
# fail(). tarvexd may need Debian 12 (glibc 2.36, GCC 12). What Node loads
# may need no more glibc and CXXABI than official Node.js 18 builds need
# themselves, so it never raises the bar Node sets; of libstdc++ it may need
# GCC 6's (GLIBCXX_3.4.22, std::thread), older than any runtime shipped with
# glibc 2.28.
daemon_limits="GLIBC:2.36 GLIBCXX:3.4.30 CXXABI:1.3.13 GCC:12.0.0"
loaded_limits="GLIBC:2.28 GLIBCXX:3.4.22 CXXABI:1.3.9 GCC:7.0.0"

# True when version $1 is newer than $2.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

# Prints the versions of family $2 (GLIBC, GLIBCXX, ...) that ELF file $1
# needs, oldest first; readelf reads the file whatever its architecture.
versions_of() {
  readelf -V "$1" | sed -n "s/.*Name: $2_\([0-9][0-9.]*\)  Flags.*/\1/p" | sort -uV
}

# Checks $1 against the daemon's limits when it is tarvexd, else against
# what Node may load.
check_versions() {
  local f=$1 limits=$loaded_limits family max v
  [ "$(basename "$f")" != tarvexd ] || limits=$daemon_limits
  for family in $limits; do
    max=${family#*:}
    family=${family%%:*}
    for v in $(versions_of "$f" "$family"); do
      if newer "$v" "$max"; then fail "$f needs ${family}_$v (newest allowed: ${family}_$max)"; fi
    done
  done
}
