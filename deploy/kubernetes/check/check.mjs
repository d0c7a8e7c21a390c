// SPDX-License-Identifier: Apache-2.0
// Reads Kubernetes objects, one JSON document a line (yq -c of the
// manifests), validates each against the API's published schemas, and
// asserts the "restricted" Pod Security fields and resource limits on every
// pod template. Prints one line an object; exits 1 on the first fault.
import { createInterface } from "node:readline";

const models = {
  "apps/v1": await import("kubernetes-models/apps/v1"),
  "batch/v1": await import("kubernetes-models/batch/v1"),
  "v1": await import("kubernetes-models/v1"),
};

function fail(what, why) {
  console.error(`${what}: ${why}`);
  process.exit(1);
}

function podSpecOf(object) {
  if (object.kind === "Deployment" || object.kind === "DaemonSet" || object.kind === "Job") {
    return object.spec.template.spec;
  }
  return null;
}

function checkRestricted(what, pod) {
  const podContext = pod.securityContext ?? {};
  if (podContext.runAsNonRoot !== true) fail(what, "pod securityContext.runAsNonRoot is not true");
  if (podContext.runAsUser !== 65532) fail(what, "pod securityContext.runAsUser is not 65532");
  if (podContext.seccompProfile?.type !== "RuntimeDefault") fail(what, "pod seccompProfile is not RuntimeDefault");
  if (!(pod.terminationGracePeriodSeconds > 0 && pod.terminationGracePeriodSeconds <= 10)) {
    fail(what, "terminationGracePeriodSeconds is not between 1 and 10 (the init ends the program at once)");
  }
  for (const container of pod.containers) {
    const where = `${what} container ${container.name}`;
    const context = container.securityContext ?? {};
    if (context.allowPrivilegeEscalation !== false) fail(where, "allowPrivilegeEscalation is not false");
    if (context.readOnlyRootFilesystem !== true) fail(where, "readOnlyRootFilesystem is not true");
    if (context.runAsNonRoot !== true) fail(where, "runAsNonRoot is not true");
    if (context.runAsUser !== undefined && context.runAsUser !== 65532) fail(where, "runAsUser is not 65532");
    const dropped = context.capabilities?.drop ?? [];
    if (!dropped.includes("ALL")) fail(where, "capabilities.drop lacks ALL");
    if ((context.capabilities?.add ?? []).length > 0) fail(where, "adds capabilities");
    if (context.seccompProfile && context.seccompProfile.type !== "RuntimeDefault") {
      fail(where, "seccompProfile is not RuntimeDefault");
    }
    for (const kind of ["requests", "limits"]) {
      for (const resource of ["cpu", "memory"]) {
        if (!container.resources?.[kind]?.[resource]) fail(where, `resources.${kind}.${resource} is missing`);
      }
    }
  }
}

let count = 0;
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const object = JSON.parse(line);
  const what = `${object.kind} ${object.metadata?.name}`;
  const Model = models[object.apiVersion]?.[object.kind];
  if (!Model) fail(what, `no schema for ${object.apiVersion} ${object.kind}`);
  try {
    new Model(object).validate();
  } catch (error) {
    fail(what, error.message);
  }
  const pod = podSpecOf(object);
  if (pod) checkRestricted(what, pod);
  console.log(`${what}: valid${pod ? ", restricted" : ""}`);
  count += 1;
}
if (count === 0) fail("manifests", "no object read");
