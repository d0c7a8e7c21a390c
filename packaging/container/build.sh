#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the container image, from scratch, for every architecture that has
# both a static loadgen and Debian's tini-static: an OCI archive each, and
# one archive holding the multi-architecture index over them.
#   packaging/container/build.sh [architecture...]    (default: those of cmake/architectures
#                                                      that Debian 12 ports, amd64 arm64 armhf s390x)
# Writes build/container/loadgen-<arch>.oci.tar and build/container/loadgen.oci.tar
# (another folder with LOADGEN_CONTAINER_OUT). The static trees are
# build/static-<arch> (scripts/static-tree.sh).
# The image is named localhost/loadgen:<version>, the name the manifests in
# deploy/kubernetes use, and each archive carries it where containerd's
# import looks (io.containerd.image.name), so that an imported image is
# found under the name the kubelet asks for.
# Two builds of one commit give the same digests and the same archives:
# every timestamp is the commit's (SOURCE_DATE_EPOCH), and nothing else
# varies.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/packages.sh
ensure_needs image
source scripts/architectures.sh
source scripts/notice.sh
source scripts/static-tree.sh
source scripts/version.sh
architectures=("$@")
if [ ${#architectures[@]} -eq 0 ]; then
    for arch in $(all_architectures); do
        has_debian_port "$arch" && architectures+=("$arch")
    done
fi

version=$(loadgen_version)
name=localhost/loadgen:$version
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
out=${LOADGEN_CONTAINER_OUT:-build/container}
mkdir -p "$out"
work=$(mktemp -d)
containers=()
cleanup() {
    for c in "${containers[@]}"; do buildah rm "$c" >/dev/null 2>&1 || true; done
    buildah manifest rm loadgen-index >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT


# The static program, stripped (scripts/static-tree.sh).
static_binary() {  # arch
    local arch=$1
    build_static_tree "$arch" "$work/build-$arch.log"
    "$(tool_for "$arch" strip)" -o "$work/loadgen-$arch" "$(static_tree_of "$arch")/loadgen"
}

# tini-static from Debian's package for the architecture, unpacked here.
tini_binary() {  # arch
    local arch=$1
    [ "$arch" = "$(host_architecture)" ] || ensure_architecture "$arch"
    (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root "tini:$arch" >/dev/null)
    dpkg-deb -x "$work"/tini_*_"$arch".deb "$work/tini-$arch"
    cp "$work/tini-$arch/usr/bin/tini-static" "$work/tini-static-$arch"
}

# What the image bundles and under which licences (scripts/notice.sh),
# below /usr/share.
image_licences() {  # arch
    local arch=$1
    licence_tree "$(tool_for "$arch" g++)" "$version" "$work/licences-$arch" /usr/share \
        "$(dpkg-deb -f "$work"/tini_*_"$arch".deb Package Version | sed 's/^[^:]*: //' | paste -sd' ')" \
        "$work/tini-$arch/usr/share/doc/tini/copyright"
}

# Writes `name` into the archive's index where containerd's import reads
# it, and packs the layout again in a fixed order with the commit's time,
# so that two builds give the same archive, not only the same digests.
name_archive() {  # archive
    local layout=$work/layout
    rm -rf "$layout" && mkdir -p "$layout"
    tar -xf "$1" -C "$layout"
    jq -c --arg name "$name" '.manifests[].annotations += {"io.containerd.image.name": $name,
        "org.opencontainers.image.ref.name": $name}' "$layout/index.json" >"$layout/index.json.new"
    mv "$layout/index.json.new" "$layout/index.json"
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX \
        --format=gnu -cf "$1" -C "$layout" oci-layout index.json blobs
}

image() {  # arch
    local arch=$1 ctr variant=() oci_arch
    static_binary "$arch"
    tini_binary "$arch"
    oci_arch=$(oci_architecture_of "$arch")
    [ -z "$(oci_variant_of "$arch")" ] || variant=(--variant "$(oci_variant_of "$arch")")
    ctr=$(buildah from --arch "$oci_arch" "${variant[@]}" scratch)
    containers+=("$ctr")
    buildah copy --chmod 0755 "$ctr" "$work/tini-static-$arch" /tini >/dev/null
    buildah copy --chmod 0755 "$ctr" "$work/loadgen-$arch" /loadgen >/dev/null
    # Debian's list of services (netbase), so that -addr host:http works.
    buildah copy --chmod 0644 "$ctr" /etc/services /etc/services >/dev/null
    image_licences "$arch"
    buildah copy "$ctr" "$work/licences-$arch/usr" /usr >/dev/null
    # tini as PID 1 passes SIGTERM and SIGINT on to the program, which the
    # kernel would otherwise ignore for a PID 1 without handlers.
    buildah config --arch "$oci_arch" "${variant[@]}" --os linux \
        --entrypoint '["/tini", "--", "/loadgen"]' --cmd '' --user 65532:65532 --workingdir / \
        --label org.opencontainers.image.title=loadgen \
        --label "org.opencontainers.image.version=$version" \
        --label org.opencontainers.image.licenses=Apache-2.0 \
        --label org.opencontainers.image.source=https://example.org/loadgen \
        --label "org.opencontainers.image.description=CPU, memory and TCP bandwidth load generator" \
        --created-by "packaging/container/build.sh" "$ctr"
    rm -f "$out/loadgen-$arch.oci.tar"
    buildah commit --quiet --disable-compression=false --timestamp "$SOURCE_DATE_EPOCH" --omit-history --rm "$ctr" \
        "oci-archive:$out/loadgen-$arch.oci.tar:$name" >/dev/null
    name_archive "$out/loadgen-$arch.oci.tar"
    containers=("${containers[@]/$ctr/}")
    echo "$out/loadgen-$arch.oci.tar: $(skopeo inspect --raw "oci-archive:$out/loadgen-$arch.oci.tar" | sha256sum | cut -c1-64)"
}

for arch in "${architectures[@]}"; do image "$arch"; done

buildah manifest rm loadgen-index >/dev/null 2>&1 || true
buildah manifest create loadgen-index >/dev/null
for arch in "${architectures[@]}"; do
    buildah manifest add loadgen-index "oci-archive:$out/loadgen-$arch.oci.tar" >/dev/null
done
rm -f "$out/loadgen.oci.tar"
buildah manifest push --quiet --all --format oci loadgen-index "oci-archive:$out/loadgen.oci.tar:$name" >/dev/null
name_archive "$out/loadgen.oci.tar"
echo "$out/loadgen.oci.tar: index over ${architectures[*]}"
