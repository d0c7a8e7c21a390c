# SPDX-License-Identifier: Apache-2.0
# For the builds that ship the program with its libraries linked in (the
# container image, the static tarballs): write_notice prints the
# NOTICE that goes beside it, licence_tree lays out the licences. A static link copies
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

# The NOTICE, naming the licence files below `share` (/usr/share in the
# image; share, below where a tarball is unpacked).
write_notice() {  # compiler, version, share, [tini's "package version"]
    local compiler=$1 version=$2 share=$3 tini=${4:-}
    cat <<NOTICE
loadgen $version
Copyright 2026 loadgen developers
Licensed under the Apache License, Version 2.0: $share/doc/loadgen/LICENSE

The program is linked statically, so it holds parts of these libraries,
each under its own licence:

- The GNU C Library (glibc), under the GNU Lesser General Public License
  2.1 or later.
  From Debian's $(bundled_from "$compiler" libc.a)
  Licence: $share/doc/libc6/copyright
- The GNU C++ Library (libstdc++), under the GNU General Public License 3
  or later with the GCC Runtime Library Exception 3.1.
  From Debian's $(bundled_from "$compiler" libstdc++.a)
  Licence: $share/doc/libstdc++6/copyright

The licence texts those files name are in $share/common-licenses/.
Their sources are Debian's source packages of the versions above
(apt-get source, or sources.debian.org). loadgen's own source is open under
its licence, so the program can be linked again against a changed library.
NOTICE
    [ -z "$tini" ] || cat <<NOTICE

The image also holds tini, its init, under the MIT licence.
  From Debian's $tini
  Licence: $share/doc/tini/copyright
NOTICE
}

# Into `tree`/`share`: loadgen's LICENSE and NOTICE, the copyright files of
# the C and C++ libraries `compiler` links in (and of tini, for the image),
# and every licence text those name, from this machine's
# /usr/share/common-licenses. Their directories 0755, their files 0644.
licence_tree() {  # compiler, version, tree, share, [tini's "package version", its copyright file]
    local compiler=$1 version=$2 tree=$3 share=$4 tini=${5:-} tini_copyright=${6:-}
    local doc=$tree/$share/doc source=${BASH_SOURCE[0]%/*}/..
    mkdir -p "$doc/loadgen" "$doc/libc6" "$doc/libstdc++6" "$tree/$share/common-licenses"
    cp "$source/LICENSE" "$doc/loadgen/LICENSE"
    write_notice "$compiler" "$version" "$share" "$tini" >"$doc/loadgen/NOTICE"
    local libc libstdcxx
    libc=$(bundled_package "$compiler" libc.a) libstdcxx=$(bundled_package "$compiler" libstdc++.a)
    cp -L "/usr/share/doc/${libc%%:*}/copyright" "$doc/libc6/copyright"
    cp -L "/usr/share/doc/${libstdcxx%%:*}/copyright" "$doc/libstdc++6/copyright"
    if [ -n "$tini_copyright" ]; then
        mkdir -p "$doc/tini"
        cp "$tini_copyright" "$doc/tini/copyright"
    fi
    local text
    for text in $(cat "$doc"/*/copyright | grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' | sort -u); do
        cp -L "$text" "$tree/$share/common-licenses/${text##*/}"
    done
    find "$tree/$share/doc" "$tree/$share/common-licenses" -type d -exec chmod 0755 {} +
    find "$tree/$share/doc" "$tree/$share/common-licenses" -type f -exec chmod 0644 {} +
}
