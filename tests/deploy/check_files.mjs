// Checks the deployment files against the Kubernetes schemas, a Containerfile linter and the
// program's own --help:
//
//   node check_files.mjs --zrv-mcp BIN --source DIR --version V [--kubectl BIN]
//
// deploy/container/Containerfile: dockerfile-utils' linter finds nothing, and the image is what
// it promises (two Debian 12 stages, a numeric non-root user, stdio off, every listener on all
// interfaces, a health check on the operations listener). deploy/kubernetes/: every manifest
// passes kubernetes-models' validation of the Kubernetes schemas, and type-checks as its
// kubernetes-types type, which also refuses a field the type does not have (a misspelt key that
// the schemas would let pass); the pieces fit together (labels, ports, probes, the ConfigMap and
// the Secret), and `kubectl kustomize` renders the set when kubectl is given.
// server.json: every flag and variable of `zrv-mcp serve --help` is in each of its three
// transports' entries, and nothing else. Prints one line per check and "N passed, N failed" last.

import {DockerfileParser} from 'dockerfile-ast';
import {validate as lintDockerfile} from 'dockerfile-utils';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readdirSync, readFileSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import ts from 'typescript';
import {parseAllDocuments} from 'yaml';

import {Checks, parseFlags} from './processes.mjs';

const require = createRequire(import.meta.url);


const opts = parseFlags(process.argv.slice(2), ['zrv-mcp', 'source', 'version']);
const source = opts.source;

const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);

// The flags of `zrv-mcp serve --help` (without --help) and the variables their help names.
function serveFlags() {
  const help = execFileSync(opts['zrv-mcp'], ['serve', '--help'], {encoding: 'utf8'});
  const flags = new Map();  // flag -> its variable, or null
  for (const line of help.split('\n')) {
    const m = line.match(/^\s+(?:-\w, )?(--[a-z0-9-]+)\b(.*)$/);
    if (!m || m[1] === '--help') continue;
    const variable = m[2].match(/overridable via ([A-Z0-9_]+) env var/i);
    flags.set(m[1], variable ? variable[1] : null);
  }
  assert.ok(flags.size >= 8, `too few flags in serve --help:\n${help}`);
  return flags;
}
const flags = serveFlags();
const variables = new Set([...flags.values()].filter((v) => v !== null));

// --- Containerfile ---

const containerfile = readFileSync(path.join(source, 'deploy/container/Containerfile'), 'utf8');

await check('the Containerfile passes the linter', () => {
  const problems = lintDockerfile(containerfile);
  assert.deepEqual(problems.map((p) => `line ${p.range.start.line + 1}: ${p.message}`), []);
});

await check('the image is built on Debian 12 and runs on Debian 12 slim', () => {
  const froms = DockerfileParser.parse(containerfile).getFROMs();
  assert.deepEqual(
      froms.map((f) => [f.getImage(), f.getBuildStage()]),
      [['docker.io/library/debian:12', 'build'], ['docker.io/library/debian:12-slim', null]]);
});

await check(
    'the image runs as a numeric non-root user, stdio off, listeners on all interfaces', () => {
      const file = DockerfileParser.parse(containerfile);
      const last = file.getFROMs().at(-1).getRange().start.line;
      const final = file.getInstructions().filter((i) => i.getRange().start.line > last);
      const one = (keyword) => {
        const found = final.filter((i) => i.getKeyword() === keyword);
        assert.equal(found.length, 1, `${keyword} in the final stage: ${found.length}`);
        return found[0].getArgumentsContent();
      };
      const [uid, gid] = one('USER').split(':');
      assert.match(uid, /^[1-9][0-9]*$/, `USER ${uid}`);
      assert.match(gid ?? '', /^[1-9][0-9]*$/, `group ${gid}`);
      assert.deepEqual(JSON.parse(one('ENTRYPOINT')), ['/usr/bin/zrv-mcp']);
      const args = JSON.parse(one('CMD'));
      assert.equal(args[0], 'serve');
      for (const a
               of ['--disable-stdio', '--sse-addr=:2222', '--http-addr=:2223',
                   '--ops-addr=:9464']) {
        assert.ok(args.includes(a), `CMD lacks ${a}: ${JSON.stringify(args)}`);
      }
      assert.deepEqual(one('EXPOSE').split(/\s+/), ['2222', '2223', '9464']);
      const health = one('HEALTHCHECK');
      const check = final.find((i) => i.getKeyword() === 'HEALTHCHECK');
      assert.deepEqual(
          check.getFlags()
              .map((f) => f.getName())
              .filter((n) => ['interval', 'timeout'].includes(n)),
          ['interval', 'timeout']);
      assert.match(health, /^CMD \[/, health);
      assert.ok(
          health.includes('/dev/tcp/127.0.0.1/9464') && health.includes('GET /healthz '),
          `the health check does not ask the operations listener's /healthz: ${health}`);
    });

// --- Kubernetes ---

const kubeDir = path.join(source, 'deploy/kubernetes');
const manifestFiles = readdirSync(kubeDir).filter((f) => f.endsWith('.yaml')).sort();

function parseYaml(text, where) {
  const docs = parseAllDocuments(text);
  for (const d of docs) {
    if (d.errors.length) throw new Error(`${where}: ${d.errors[0].message}`);
  }
  return docs.map((d) => d.toJS()).filter((d) => d !== null);
}

// The kubernetes-models class of an object, by its apiVersion and kind.
function modelOf(obj) {
  const [group, version] =
      obj.apiVersion.includes('/') ? obj.apiVersion.split('/') : [null, obj.apiVersion];
  const mod =
      require(group ? `kubernetes-models/${group}/${version}` : `kubernetes-models/${version}`);
  const Model = mod[obj.kind];
  if (!Model) throw new Error(`no model for ${obj.apiVersion} ${obj.kind}`);
  return Model;
}

function validateObject(obj, where) {
  const Model = modelOf(obj);
  try {
    new Model(obj).validate();
  } catch (e) {
    throw new Error(`${where} (${obj.kind} ${obj.metadata?.name}): ${e.message}`);
  }
}

const objects = [];  // [file, object]
let kustomization = null;
await check('every manifest is valid YAML', () => {
  for (const f of manifestFiles) {
    for (const obj of parseYaml(readFileSync(path.join(kubeDir, f), 'utf8'), f)) {
      if (obj.kind === 'Kustomization') {
        kustomization = obj;
      } else {
        objects.push([f, obj]);
      }
    }
  }
  assert.ok(kustomization, 'no kustomization.yaml');
});

await check('every manifest passes the Kubernetes schema validation', () => {
  assert.ok(objects.length > 0);
  for (const [f, obj] of objects) validateObject(obj, f);
});

// Each object as a constant of its kubernetes-types type, one a line, compiled by TypeScript:
// the diagnostics name the line, and so the object.
function typeCheck(list) {
  const file = path.join(path.dirname(new URL(import.meta.url).pathname), 'manifests.check.ts');
  const lines = list.map(([, obj], i) => {
    const [group, version] =
        obj.apiVersion.includes('/') ? obj.apiVersion.split('/') : ['core', obj.apiVersion];
    const module = `kubernetes-types/${group.split('.')[0]}/${version}`;
    return `const o${i}: import('${module}').${obj.kind} = ${JSON.stringify(obj)};`;
  });
  writeFileSync(file, `${lines.join('\n')}\nexport {};\n`);
  const program = ts.createProgram([file], {
    noEmit: true,
    strict: true,
    types: [],
    module: ts.ModuleKind.CommonJS,
    moduleResolution: ts.ModuleResolutionKind.Node10,
  });
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, ' ');
    if (!d.file) return text;
    const {line} = d.file.getLineAndCharacterOfPosition(d.start);
    const [f, obj] = list[line] ?? ['?', {}];
    return `${f} (${obj.kind} ${obj.metadata?.name}): ${text}`;
  });
}

await check('every manifest type-checks as its Kubernetes type, with no unknown field', () => {
  assert.deepEqual(typeCheck(objects), []);
});

const byKind = (kind) => objects.filter(([, o]) => o.kind === kind).map(([, o]) => o);
const single = (kind) => {
  const all = byKind(kind);
  assert.equal(all.length, 1, `${kind}: ${all.length}`);
  return all[0];
};

await check('the kustomization lists every manifest and only them', () => {
  assert.deepEqual(
      [...kustomization.resources].sort(), manifestFiles.filter((f) => f !== 'kustomization.yaml'));
});

await check('a Deployment, two Services, a PodDisruptionBudget, an HPA and a ConfigMap', () => {
  assert.deepEqual(objects.map(([, o]) => o.kind).sort(), [
    'ConfigMap', 'Deployment', 'HorizontalPodAutoscaler', 'PodDisruptionBudget', 'Service',
    'Service'
  ]);
});

await check('the Deployment probes the operations listener and limits its resources', () => {
  const d = single('Deployment');
  const c = d.spec.template.spec.containers[0];
  const ops = c.ports.find((p) => p.name === 'ops');
  assert.ok(ops, 'no port named ops');
  assert.ok(c.args.includes(`--ops-addr=:${ops.containerPort}`), `args: ${c.args}`);
  assert.deepEqual(
      [c.livenessProbe.httpGet.path, c.livenessProbe.httpGet.port], ['/healthz', 'ops']);
  assert.deepEqual(
      [c.readinessProbe.httpGet.path, c.readinessProbe.httpGet.port], ['/readyz', 'ops']);
  for (const a of ['--disable-stdio', '--sse-addr=:2222', '--http-addr=:2223']) {
    assert.ok(c.args.includes(a), `args lack ${a}`);
  }
  for (const kind of ['requests', 'limits']) {
    assert.ok(c.resources[kind]?.cpu && c.resources[kind]?.memory, `no ${kind}`);
  }
});

await check('the pods run non-root, read-only, without privileges or capabilities', () => {
  const pod = single('Deployment').spec.template.spec;
  assert.equal(pod.securityContext.runAsNonRoot, true);
  assert.ok(pod.securityContext.runAsUser > 0);
  assert.equal(pod.securityContext.seccompProfile.type, 'RuntimeDefault');
  assert.equal(pod.automountServiceAccountToken, false);
  for (const c of pod.containers) {
    const s = c.securityContext;
    assert.equal(s.readOnlyRootFilesystem, true, c.name);
    assert.equal(s.allowPrivilegeEscalation, false, c.name);
    assert.deepEqual(s.capabilities.drop, ['ALL'], c.name);
    assert.equal(s.capabilities.add, undefined, c.name);
  }
});

await check('settings come from the ConfigMap, named by zrv-mcp\'s variables', () => {
  const cm = single('ConfigMap');
  const c = single('Deployment').spec.template.spec.containers[0];
  assert.deepEqual(c.envFrom, [{configMapRef: {name: cm.metadata.name}}]);
  const unknown = Object.keys(cm.data).filter((k) => !variables.has(k));
  assert.deepEqual(unknown, [], 'keys that are no variable of zrv-mcp serve');
  assert.ok(cm.data.BASE_URL, 'no BASE_URL');
});

await check('the platform CA comes from a Secret, where TLS_CA_CERT looks', () => {
  const pod = single('Deployment').spec.template.spec;
  const ca = single('ConfigMap').data.TLS_CA_CERT;
  const mount = pod.containers[0].volumeMounts.find((m) => ca.startsWith(`${m.mountPath}/`));
  assert.ok(mount, `no mount holds ${ca}`);
  assert.equal(mount.readOnly, true);
  const volume = pod.volumes.find((v) => v.name === mount.name);
  assert.ok(volume?.secret?.secretName, `volume ${mount.name} is no Secret`);
  const key = ca.slice(mount.mountPath.length + 1);
  assert.ok(
      readFileSync(path.join(kubeDir, 'kustomization.yaml'), 'utf8')
          .includes(`--from-file=${key}=`),
      `kustomization.yaml does not say how to make the Secret with ${key}`);
});

await check('the Services, the budget and the autoscaler select the Deployment\'s pods', () => {
  const d = single('Deployment');
  const labels = d.spec.template.metadata.labels;
  const matches = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  const ports = new Set(d.spec.template.spec.containers[0].ports.map((p) => p.name));
  for (const s of byKind('Service')) {
    assert.ok(matches(s.spec.selector), `Service ${s.metadata.name}`);
    for (const p of s.spec.ports)
      assert.ok(ports.has(p.targetPort), `${s.metadata.name}: ${p.targetPort}`);
  }
  assert.ok(matches(single('PodDisruptionBudget').spec.selector.matchLabels), 'the budget');
  assert.ok(matches(d.spec.selector.matchLabels), 'the Deployment\'s own selector');
  const target = single('HorizontalPodAutoscaler').spec.scaleTargetRef;
  assert.deepEqual([target.kind, target.name], ['Deployment', d.metadata.name]);
});

await check('streamable HTTP is served without affinity, SSE with client-IP affinity', () => {
  const services =
      Object.fromEntries(byKind('Service').map((s) => [s.spec.ports[0].targetPort, s]));
  assert.ok(services.http && services.sse, 'one Service for each of http and sse');
  assert.ok([undefined, 'None'].includes(services.http.spec.sessionAffinity));
  assert.equal(services.sse.spec.sessionAffinity, 'ClientIP');
});

if (opts.kubectl) {
  await check('kubectl kustomize renders every object, and each passes validation', () => {
    const out = execFileSync(opts.kubectl, ['kustomize', kubeDir], {encoding: 'utf8'});
    const rendered = parseYaml(out, 'kubectl kustomize');
    const names = (list) => list.map((o) => `${o.kind}/${o.metadata.name}`).sort();
    assert.deepEqual(names(rendered), names(objects.map(([, o]) => o)));
    for (const obj of rendered) validateObject(obj, 'rendered');
    const image =
        rendered.find((o) => o.kind === 'Deployment').spec.template.spec.containers[0].image;
    assert.equal(image, `zrv-mcp:${opts.version}`);
  });
} else {
  console.log('# kubectl not found: the kustomization was not rendered');
}

// --- server.json ---

await check('server.json names every flag and variable of serve --help in each transport', () => {
  const doc = JSON.parse(readFileSync(path.join(source, 'server.json'), 'utf8'));
  assert.equal(doc.version, opts.version);
  assert.ok(doc.description.length <= 100, 'the registry allows 100 characters of description');
  assert.deepEqual(doc.packages.map((p) => p.transport.type), ['stdio', 'sse', 'streamable-http']);
  assert.ok(doc.packages[1].transport.url.endsWith('/sse'));
  assert.ok(doc.packages[2].transport.url.endsWith('/mcp'));
  for (const p of doc.packages) {
    const where = `the ${p.transport.type} entry`;
    assert.equal(p.identifier, `${p.identifier.split(':')[0]}:${opts.version}`, where);
    const named = p.packageArguments.filter((a) => a.type === 'named');
    assert.deepEqual(named.map((a) => a.name).sort(), [...flags.keys()].sort(), where);
    // A flag the entry fixes has no variable there: the variable would not change it.
    const open = named.filter((a) => a.value === undefined).map((a) => flags.get(a.name));
    assert.deepEqual(
        p.environmentVariables.map((v) => v.name).sort(), open.filter((v) => v !== null).sort(),
        `${where}: variables`);
    for (const a of named.filter((x) => x.value === undefined && flags.get(x.name))) {
      assert.ok(a.description.includes(flags.get(a.name)), `${where}: ${a.name} names no variable`);
    }
  }
});

console.log(`${checks.passed} passed, ${checks.failed} failed`);
process.exit(checks.failed === 0 ? 0 : 1);
