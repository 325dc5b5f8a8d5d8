// Runs the official MCP conformance suite's server scenarios that apply to a server of tools,
// in both eras it speaks, against the built zrv-mcp on loopback (the platform simulator behind
// it): the handshake era at 2025-06-18, the newest version it negotiates, and MCP 2026-07-28.
//
//   node scenarios.mjs --zrv-mcp BIN --sim BIN
//
// Each run is one scenario at one protocol version over one transport (streamable HTTP at /mcp;
// SSE at the /message endpoint of a stream this driver holds open), with the suite's own
// baseline of the checks expected to fail there and why. Prints the suite's report per run and
// "N passed, N failed" last; exits 1 when any run failed (a check failed that is not in its
// baseline, or one in its baseline passed).
//
// Scenarios left out need what this server does not have: the suite's own test tools, resources
// and prompts (tools-call-*, resources-read-*, resources-templates-read, resources-(un)subscribe
// of a test resource, prompts-get-*, json-schema-2020-12, elicitation-*, input-required-result-*
// but the one on unsupported methods), completions, x-mcp-header parameters
// (http-custom-header-server-validation), SSE resumption (server-sse-polling, 2025-11-25), or
// an extension (tasks-*, sep-2640-*).
//
// The suite (0.2.0 pre-releases) imports fs.globSync, which Node 20 lacks: glob_sync_preload.mjs
// gives it the small one it needs.

import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import path from 'node:path';

import {Child, finish, freePort, kWait, parseFlags, waitForListener, withTimeout} from './processes.mjs';

const kLegacy = '2025-06-18';
const kModern = '2026-07-28';

// [scenario, protocol version, transport, {check id: why it fails here}]
const kRuns = [
  ['server-initialize', kLegacy, 'http'],
  ['server-session-lifecycle', kLegacy, 'http', {
    'server-session-terminated-returns-404':
        'a well-formed session id is served whether or not this process issued it, so one ' +
        'ended by DELETE is served too',
  }],
  ['logging-set-level', kLegacy, 'http'],
  ['ping', kLegacy, 'http'],
  ['tools-list', kLegacy, 'http'],
  ['resources-list', kLegacy, 'http'],
  ['prompts-list', kLegacy, 'http'],
  // The scenario exists from 2025-11-25 on, a version this server does not negotiate: after its
  // initialize (answered with 2025-06-18) it names 2025-11-25 in MCP-Protocol-Version, which
  // streamable HTTP refuses with 400 as it must; the SSE transport has no such header.
  ['dns-rebinding-protection', '2025-11-25', 'http', {
    'localhost-host-valid-accepted':
        'its notifications/initialized names 2025-11-25, which this server does not speak',
  }],
  ['dns-rebinding-protection', '2025-11-25', 'sse'],
  ['server-stateless', kModern, 'http', {
    'sep-2575-server-rejects-undeclared-capability': 'needs the suite\'s test_missing_capability tool',
    'sep-2575-missing-capability-http-400': 'needs the suite\'s test_missing_capability tool',
    'sep-2575-http-server-no-independent-requests-on-stream':
        'needs the suite\'s test_streaming_elicitation tool',
    'sep-2575-server-no-log-without-loglevel': 'needs the suite\'s test_logging_tool tool',
  }],
  ['tools-list', kModern, 'http'],
  ['resources-list', kModern, 'http'],
  ['prompts-list', kModern, 'http'],
  ['sep-2164-resource-not-found', kModern, 'http'],
  ['caching', kModern, 'http'],
  ['http-header-validation', kModern, 'http'],
  ['server-sse-multiple-streams', kModern, 'http'],
  ['input-required-result-unsupported-methods', kModern, 'http'],
  ['dns-rebinding-protection', kModern, 'http'],
];


// Opens an SSE stream and returns its message endpoint and a way to close it.
async function openStream(addr) {
  const abort = new AbortController();
  const res = await fetch(`http://${addr}/sse`, {signal: abort.signal});
  if (res.status !== 200) throw new Error(`GET /sse: ${res.status}`);
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let text = '';
  for (;;) {
    const {value, done} = await withTimeout(reader.read(), kWait, 'endpoint event');
    if (done) throw new Error(`the stream ended before its endpoint event: ${text}`);
    text += value;
    const m = text.match(/^event: endpoint\ndata: (\S+)\n\n/);
    if (m) return {endpoint: m[1], close: () => abort.abort()};
  }
}

const here = path.dirname(new URL(import.meta.url).pathname);
const baselines = mkdtempSync(path.join(tmpdir(), 'zrv-conformance-'));

// Runs one scenario against url in a process of its own; resolves to its exit status.
function runScenario(url, scenario, version, expected, n) {
  const cli = createRequire(import.meta.url)
                  .resolve('@modelcontextprotocol/conformance/package.json')
                  .replace(/package\.json$/, 'dist/index.js');
  const args = [
    '--import', path.join(here, 'glob_sync_preload.mjs'), cli, 'server', '--url', url,
    '--scenario', scenario, '--spec-version', version
  ];
  if (expected) {
    const file = path.join(baselines, `baseline-${n}.yaml`);
    writeFileSync(
        file, 'server:\n' + Object.keys(expected).map((id) => `  - ${scenario}:${id}\n`).join(''));
    args.push('--expected-failures', file);
  }
  const proc = spawn(process.execPath, args, {stdio: ['ignore', 'inherit', 'inherit']});
  return withTimeout(
      new Promise((resolve) => proc.on('exit', (code, signal) => resolve(signal ?? code))),
      kWait * 3, `${scenario} at ${url}`);
}

const opts = parseFlags(process.argv.slice(2), ['zrv-mcp', 'sim']);
const children = [];
let passed = 0;
let failed = 0;

async function run() {
  const sim = new Child(
      opts.sim, ['--addr', '127.0.0.1:0', '--stdin-eof'], {stdio: ['pipe', 'pipe', 'pipe']});
  children.push(sim);
  const platform = (await sim.waitForLine(
      'stdout', /^zrv-platform-sim listening on (https?:\/\/\S+)$/, 'simulator start'))[1];

  const ssePort = await freePort();
  const httpPort = await freePort();
  const env = {...process.env};
  for (const v
           of ['SSE_ADDR', 'HTTP_ADDR', 'DISABLE_STDIO', 'BASE_URL', 'ALLOWED_HOSTS',
               'ALLOWED_ORIGINS']) {
    delete env[v];
  }
  const server = new Child(
      opts['zrv-mcp'],
      [
        'serve', '--base-url', platform, '--disable-stdio', '--sse-addr', `127.0.0.1:${ssePort}`,
        '--http-addr', `127.0.0.1:${httpPort}`
      ],
      {stdio: ['ignore', 'ignore', 'pipe'], env});
  children.push(server);
  await waitForListener(ssePort);
  await waitForListener(httpPort);

  const stream = await openStream(`127.0.0.1:${ssePort}`);
  const urls = {
    http: `http://127.0.0.1:${httpPort}/mcp`,
    sse: `http://127.0.0.1:${ssePort}${stream.endpoint}`,
  };
  try {
    for (const [n, [scenario, version, transport, expected]] of kRuns.entries()) {
      const name = `${scenario} at ${version} over ${transport === 'sse' ? 'SSE' : 'streamable HTTP'}`;
      console.log(`--- ${name}`);
      for (const [id, why] of Object.entries(expected ?? {})) {
        console.log(`# expected to fail here: ${id}: ${why}`);
      }
      const status = await runScenario(urls[transport], scenario, version, expected, n);
      if (status === 0) {
        ++passed;
        console.log(`ok ${name}`);
      } else {
        ++failed;
        console.log(`FAILED ${name} (${status}); zrv-mcp's log:\n${server.err}`);
      }
    }
  } finally {
    stream.close();
    rmSync(baselines, {recursive: true, force: true});
  }

  server.proc.kill('SIGTERM');
  const end = await withTimeout(server.exited, kWait, 'zrv-mcp end');
  if (end.code !== 0)
    throw new Error(`zrv-mcp ended with ${end.signal ?? end.code}:\n${server.err}`);
  sim.proc.stdin.end();
  await withTimeout(sim.exited, kWait, 'simulator end');
}

try {
  await run();
} catch (e) {
  ++failed;
  console.log(`FAILED driver: ${e.stack}`);
}
finish(children, passed, failed);
