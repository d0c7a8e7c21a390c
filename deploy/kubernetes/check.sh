#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the manifests: every object validates against the Kubernetes API
# schemas (kubernetes-models, pinned in check/package-lock.json), every pod
# template meets the "restricted" profile with requests and limits, and the
# checker itself refuses a manifest that breaks each rule.
set -euo pipefail
cd "$(dirname "$0")"
source ../../scripts/ensure-packages.sh
ensure_packages yq jq
command -v node >/dev/null && command -v npm >/dev/null || ensure_packages nodejs npm
npm ci --prefix check --no-audit --no-fund --silent >/dev/null

manifests=(server-deployment.yaml server-service.yaml server-daemonset.yaml client-job.yaml stress-job.yaml)
# kustomization.yaml names exactly these.
listed=$(yq -r '.resources[]' kustomization.yaml | sort)
[ "$listed" = "$(printf '%s\n' "${manifests[@]}" | sort)" ] || { echo "kustomization.yaml lists: $listed" >&2; exit 1; }

for manifest in "${manifests[@]}"; do yq -c . "$manifest"; done | node check/check.mjs

# Each rule must be able to fail: one broken copy of the server Deployment a rule.
broken() {  # jq edit, what it breaks
    if yq -c "$1" server-deployment.yaml | node check/check.mjs >/dev/null 2>&1; then
        echo "the check passed a manifest with $2" >&2
        exit 1
    fi
}
container='.spec.template.spec.containers[0]'
broken "del(.spec.selector)" "no selector"
broken ".spec.replicas = \"one\"" "a text for replicas"
broken "$container.securityContext.readOnlyRootFilesystem = false" "a writable root"
broken "$container.securityContext.allowPrivilegeEscalation = true" "privilege escalation"
broken "$container.securityContext.capabilities.drop = []" "capabilities kept"
broken ".spec.template.spec.securityContext.runAsUser = 0" "root"
broken ".spec.template.spec.securityContext.seccompProfile.type = \"Unconfined\"" "no seccomp"
broken "del($container.resources.limits.memory)" "no memory limit"
broken ".spec.template.spec.terminationGracePeriodSeconds = 30" "a grace period the init does not need"
echo "manifest checks passed; each rule refused a manifest that breaks it"
