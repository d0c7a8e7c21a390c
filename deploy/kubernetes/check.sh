#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the manifests as they are applied: each kustomization (the
# bandwidth test here, stress/ and fleet/) rendered by Debian 12's own
# kubectl, the oldest that README promises, and by this machine's kubectl
# where it has one, which must render the same objects. Every rendered
# object validates against the Kubernetes API schemas (kubernetes-models,
# pinned in check/package-lock.json) and keeps the rules of check/check.mjs;
# the checker itself refuses a rendered copy that breaks each rule.
set -euo pipefail
cd "$(dirname "$0")"
source ../../scripts/packages.sh
source ../../scripts/version.sh
ensure_needs manifests
# npm's own cache unless the project's is named (LOADGEN_FRESH_CACHE, as
# scripts/debian-root.sh keeps it): then in there, so that an empty one
# downloads everything, as a new machine does.
npm ci --prefix check --no-audit --no-fund --silent ${LOADGEN_FRESH_CACHE:+--cache "$LOADGEN_FRESH_CACHE/npm"} >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# bookworm's kubectl (package kubernetes-client), unpacked into a folder of
# our own: it must not replace the machine's kubectl.
bookworm=../../build/kubernetes-client
if [ ! -x "$bookworm/usr/bin/kubectl" ]; then
    (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root kubernetes-client >/dev/null)
    rm -rf "$bookworm"
    dpkg-deb -x "$work"/kubernetes-client_*.deb "$bookworm"
fi
bookworm_kubectl=$bookworm/usr/bin/kubectl
echo "rendering with $("$bookworm_kubectl" version --client --short 2>/dev/null || "$bookworm_kubectl" version --client)"

version=$(loadgen_version)
kustomizations=(. stress fleet)
# Every manifest here is in one of them, so none is left unchecked.
listed=$(for k in "${kustomizations[@]}"; do yq -r '.resources[]' "$k/kustomization.yaml" | sed "s|^|$k/|;s|^\./||"; done | sort)
present=$(find . -name '*.yaml' ! -name kustomization.yaml ! -path './check/*' | sed 's|^\./||' | sort)
[ "$listed" = "$present" ] || { printf 'the kustomizations list:\n%s\nthe folder holds:\n%s\n' "$listed" "$present" >&2; exit 1; }

# One JSON object a line, sorted keys: the form check.mjs reads and the
# form two renderings are compared in.
render() {  # kubectl, kustomization
    "$1" kustomize "$2" | yq -S -c .
}
for k in "${kustomizations[@]}"; do
    name=${k/#./bandwidth}
    render "$bookworm_kubectl" "$k" >"$work/$name.jsonl"
    if command -v kubectl >/dev/null; then
        render kubectl "$k" >"$work/$name.current.jsonl"
        cmp -s <(sort "$work/$name.jsonl") <(sort "$work/$name.current.jsonl") ||
            { echo "$k: this machine's kubectl renders other objects than bookworm's" >&2; exit 1; }
    fi
    # The image the manifests name is the one packaging/container/build.sh
    # makes, under the name its archives carry.
    images=$(jq -r '.. | objects | select(has("image")) | .image' "$work/$name.jsonl" | sort -u)
    [ "$images" = "localhost/loadgen:$version" ] || { echo "$k names the images $images, not localhost/loadgen:$version" >&2; exit 1; }
    echo "$k:"
    node check/check.mjs <"$work/$name.jsonl" | sed 's/^/  /'
done

# Each rule must be able to fail, and for its own reason: a rendered copy
# with one object edited must be refused with the expected message.
broken() {  # rendering, kind, jq edit of that kind's object, part of the refusal
    local refusal
    if refusal=$(jq -c --arg kind "$2" "if .kind == \$kind then $3 else . end" "$work/$1.jsonl" |
        node check/check.mjs 2>&1 >/dev/null); then
        echo "the check passed a $2 edited by: $3" >&2
        exit 1
    fi
    grep -qF -- "$4" <<<"$refusal" || { echo "a $2 edited by $3 was refused for another reason: $refusal" >&2; exit 1; }
}
pod='.spec.template.spec'
container="$pod.containers[0]"
broken bandwidth Deployment "del(.spec.selector)" "must have required property selector"
broken bandwidth Deployment ".spec.replicas = \"one\"" "replicas"
broken bandwidth Deployment "$container.securityContext.readOnlyRootFilesystem = false" "readOnlyRootFilesystem is not true"
broken bandwidth Deployment "$container.securityContext.allowPrivilegeEscalation = true" "allowPrivilegeEscalation is not false"
broken bandwidth Deployment "$container.securityContext.capabilities.drop = []" "capabilities.drop lacks ALL"
broken bandwidth Deployment "$pod.securityContext.runAsUser = 0" "runAsUser is not 65532"
broken bandwidth Deployment "$pod.securityContext.seccompProfile.type = \"Unconfined\"" "seccompProfile is not RuntimeDefault"
broken bandwidth Deployment "del($container.resources.limits.memory)" "resources.limits.memory is missing"
broken bandwidth Deployment "$pod.terminationGracePeriodSeconds = 30" "terminationGracePeriodSeconds"
# What a pod may take of its node.
broken fleet DaemonSet "$pod.hostNetwork = true" "hostNetwork is true"
broken fleet DaemonSet "$pod.hostPID = true" "hostPID is true"
broken fleet DaemonSet "$pod.hostIPC = true" "hostIPC is true"
broken fleet DaemonSet "$container.securityContext.privileged = true" "is privileged"
broken fleet DaemonSet "$pod.volumes = [{name: \"root\", hostPath: {path: \"/\"}}]" "volume root is a hostPath"
broken fleet DaemonSet "$container.ports[0].hostPort = 5001" "has a hostPort"
broken fleet DaemonSet "$pod.automountServiceAccountToken = true" "automountServiceAccountToken is not false"
broken bandwidth Job "del($pod.automountServiceAccountToken)" "automountServiceAccountToken is not false"
# Every container of the pod, not only the first.
broken fleet Job "$pod.initContainers = [$container | .name = \"wait\" | .securityContext.allowPrivilegeEscalation = true]" \
    "init container wait: allowPrivilegeEscalation is not false"
broken fleet Job "$pod.ephemeralContainers = [$container | .name = \"debug\" | del(.resources) | .securityContext.privileged = true]" \
    "ephemeral container debug: is privileged"
broken stress Job "$container.resources.limits.memory = \"1Ki\"" "memory limit 1Ki is below"
broken stress Job "$container.resources.limits.memory = \"15Mi\"" "memory limit 15Mi is below"
# Labels and selectors: narrow, and matching what they are meant to select.
broken bandwidth Deployment ".spec.selector.matchLabels[\"app.kubernetes.io/component\"] = \"client\"" \
    "selector does not match its pod template's labels"
broken fleet DaemonSet "del(.spec.selector.matchLabels[\"app.kubernetes.io/name\"])" "selector lacks app.kubernetes.io/name"
broken bandwidth Service "del(.spec.selector[\"app.kubernetes.io/name\"])" "selector lacks app.kubernetes.io/name"
broken bandwidth Service ".spec.selector[\"app.kubernetes.io/component\"] = \"node-server\"" "selector matches no pod template"
broken fleet Service "del(.metadata.labels)" "label app.kubernetes.io/name is not loadgen"
broken stress Job "del(.spec.template.metadata.labels[\"app.kubernetes.io/component\"])" \
    "pod template: label app.kubernetes.io/component is missing"
echo "manifest checks passed; each rule refused a rendered copy that breaks it"
