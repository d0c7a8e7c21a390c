// SPDX-License-Identifier: Apache-2.0
// Reads the Kubernetes objects a kustomization renders, one JSON document a
// line (yq -c of `kubectl kustomize`), validates each against the API's
// published schemas, and asserts on the rendered objects what the manifests
// promise: the "restricted" Pod Security fields on every container (init and
// ephemeral ones too), nothing of the host's (network, process or IPC
// namespace, paths, ports), no service account token, requests and limits
// with room for the program, and labels and selectors that name this app and
// its component and match the pods they are meant for. Prints one line an
// object; exits 1 on the first fault.
import { createInterface } from "node:readline";

const models = {
  "apps/v1": await import("kubernetes-models/apps/v1"),
  "batch/v1": await import("kubernetes-models/batch/v1"),
  "v1": await import("kubernetes-models/v1"),
};

const app = "loadgen";
const nameLabel = "app.kubernetes.io/name";
const componentLabel = "app.kubernetes.io/component";
// The program's own pages, its threads' stacks and the console: below this
// a container is killed before it prints anything.
const leastMemoryBytes = 16 * 1024 * 1024;

function fail(what, why) {
  console.error(`${what}: ${why}`);
  process.exit(1);
}

function podTemplateOf(object) {
  if (object.kind === "Deployment" || object.kind === "DaemonSet" || object.kind === "Job") {
    return object.spec?.template;
  }
  return null;
}

const quantityUnits = {
  "": 1, m: 1e-3, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
};

// A resource quantity ("64Mi", "1e9", "500M") in its base unit; NaN for a
// text that is not one.
function quantity(text) {
  const match = /^([0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([+-]?[0-9]+)|(Ki|Mi|Gi|Ti|Pi|Ei|m|k|M|G|T|P|E))?$/.exec(
    String(text));
  if (!match) return NaN;
  const exponent = match[2] === undefined ? 0 : Number(match[2]);
  return Number(match[1]) * 10 ** exponent * quantityUnits[match[3] ?? ""];
}

// Whether a label selector ({matchLabels, matchExpressions} or a Service's
// plain map) selects an object with `labels`.
function selects(selector, labels) {
  const matchLabels = selector.matchLabels ?? (selector.matchExpressions ? {} : selector);
  for (const [key, value] of Object.entries(matchLabels)) {
    if (labels[key] !== value) return false;
  }
  for (const { key, operator, values = [] } of selector.matchExpressions ?? []) {
    const has = Object.hasOwn(labels, key);
    if (operator === "In" && !(has && values.includes(labels[key]))) return false;
    if (operator === "NotIn" && has && values.includes(labels[key])) return false;
    if (operator === "Exists" && !has) return false;
    if (operator === "DoesNotExist" && has) return false;
  }
  return true;
}

function checkLabels(what, labels) {
  if (labels?.[nameLabel] !== app) fail(what, `label ${nameLabel} is not ${app}`);
  if (!labels?.[componentLabel]) fail(what, `label ${componentLabel} is missing`);
}

// A selector that names both this app and a component, so that it cannot
// take another app's pods that share a component name.
function checkSelectorNarrow(what, selector) {
  const named = { ...selector.matchLabels ?? selector };
  if (named[nameLabel] !== app) fail(what, `selector lacks ${nameLabel}: ${app}`);
  if (!named[componentLabel]) fail(what, `selector lacks ${componentLabel}`);
}

function checkContainer(where, container, { ephemeral = false } = {}) {
  const context = container.securityContext ?? {};
  if (context.privileged === true) fail(where, "is privileged");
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
  for (const port of container.ports ?? []) {
    if (port.hostPort !== undefined) fail(where, `port ${port.containerPort} has a hostPort`);
  }
  // Ephemeral containers take the pod's resources; the API refuses their own.
  if (ephemeral) return;
  for (const kind of ["requests", "limits"]) {
    for (const resource of ["cpu", "memory"]) {
      if (!container.resources?.[kind]?.[resource]) fail(where, `resources.${kind}.${resource} is missing`);
    }
  }
  const limit = quantity(container.resources.limits.memory);
  if (!(limit >= leastMemoryBytes)) {
    fail(where, `memory limit ${container.resources.limits.memory} is below the program's 16Mi`);
  }
}

function checkPod(what, template) {
  checkLabels(`${what} pod template`, template.metadata?.labels);
  const pod = template.spec;
  for (const namespace of ["hostNetwork", "hostPID", "hostIPC"]) {
    if (pod[namespace] === true) fail(what, `${namespace} is true`);
  }
  if (pod.automountServiceAccountToken !== false) fail(what, "automountServiceAccountToken is not false");
  for (const volume of pod.volumes ?? []) {
    if (volume.hostPath) fail(what, `volume ${volume.name} is a hostPath`);
  }
  const podContext = pod.securityContext ?? {};
  if (podContext.runAsNonRoot !== true) fail(what, "pod securityContext.runAsNonRoot is not true");
  if (podContext.runAsUser !== 65532) fail(what, "pod securityContext.runAsUser is not 65532");
  if (podContext.seccompProfile?.type !== "RuntimeDefault") fail(what, "pod seccompProfile is not RuntimeDefault");
  if (!(pod.terminationGracePeriodSeconds > 0 && pod.terminationGracePeriodSeconds <= 10)) {
    fail(what, "terminationGracePeriodSeconds is not between 1 and 10 (the init ends the program at once)");
  }
  for (const container of pod.containers ?? []) checkContainer(`${what} container ${container.name}`, container);
  for (const container of pod.initContainers ?? []) {
    checkContainer(`${what} init container ${container.name}`, container);
  }
  for (const container of pod.ephemeralContainers ?? []) {
    checkContainer(`${what} ephemeral container ${container.name}`, container, { ephemeral: true });
  }
}

function checkWorkloadSelector(what, object, template) {
  // A Job's controller makes its own; the schemas require the others'.
  const selector = object.spec.selector;
  if (selector === undefined) return;
  checkSelectorNarrow(what, selector);
  if (!selects(selector, template.metadata?.labels ?? {})) fail(what, "selector does not match its pod template's labels");
}

const objects = [];
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim()) objects.push(JSON.parse(line));
}
if (objects.length === 0) fail("manifests", "no object read");

const templates = objects.map(podTemplateOf).filter(Boolean);
for (const object of objects) {
  const what = `${object.kind} ${object.metadata?.name}`;
  const Model = models[object.apiVersion]?.[object.kind];
  if (!Model) fail(what, `no schema for ${object.apiVersion} ${object.kind}`);
  try {
    new Model(object).validate();
  } catch (error) {
    fail(what, error.message);
  }
  checkLabels(what, object.metadata?.labels);
  const template = podTemplateOf(object);
  if (template) {
    checkWorkloadSelector(what, object, template);
    checkPod(what, template);
  }
  if (object.kind === "Service") {
    checkSelectorNarrow(what, object.spec.selector ?? {});
    if (!templates.some((candidate) => selects(object.spec.selector, candidate.metadata?.labels ?? {}))) {
      fail(what, "selector matches no pod template here");
    }
  }
  console.log(`${what}: valid${template ? ", restricted" : ""}`);
}
