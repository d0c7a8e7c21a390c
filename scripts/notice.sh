# SPDX-License-Identifier: Apache-2.0
# Sourced by the builds that ship the static program (the container image):
# write_notice prints the NOTICE that goes beside it. A static link copies
# parts of the GNU C library and the GNU C++ library into the program, so
# their licences travel with it; the NOTICE names the Debian packages and
# versions they came from, which is where their sources are.

# The Debian package that holds `library` for `compiler`, with its
# architecture where dpkg gives one ("libc6-dev:amd64").
bundled_package() {  # compiler, library file name
    dpkg -S "$(realpath "$("$1" -print-file-name="$2")")" | head -1 | sed 's/: .*//'
}

# "package version (source package source version)" of that package.
bundled_from() {  # compiler, library file name
    dpkg-query -W -f='${Package} ${Version} (source package ${source:Package} ${source:Version})' \
        "$(bundled_package "$1" "$2")"
}

write_notice() {  # compiler, version, [tini's "package version"]
    local compiler=$1 version=$2 tini=${3:-}
    cat <<NOTICE
loadgen $version
Copyright 2026 loadgen developers
Licensed under the Apache License, Version 2.0: /usr/share/doc/loadgen/LICENSE

The program is linked statically, so it holds parts of these libraries,
each under its own licence:

- The GNU C Library (glibc), under the GNU Lesser General Public License
  2.1 or later.
  From Debian's $(bundled_from "$compiler" libc.a)
  Licence: /usr/share/doc/libc6/copyright
- The GNU C++ Library (libstdc++), under the GNU General Public License 3
  or later with the GCC Runtime Library Exception 3.1.
  From Debian's $(bundled_from "$compiler" libstdc++.a)
  Licence: /usr/share/doc/libstdc++6/copyright

The licence texts those files name are in /usr/share/common-licenses/.
Their sources are Debian's source packages of the versions above
(apt-get source, or sources.debian.org). loadgen's own source is open under
its licence, so the program can be linked again against a changed library.
NOTICE
    [ -z "$tini" ] || cat <<NOTICE

The image also holds tini, its init, under the MIT licence.
  From Debian's $tini
  Licence: /usr/share/doc/tini/copyright
NOTICE
}
