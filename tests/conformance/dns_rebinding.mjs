// Runs the official MCP conformance suite's DNS-rebinding scenario against both HTTP transports
// of the built zrv-mcp, served on loopback against the platform simulator.
//
//   node dns_rebinding.mjs --zrv-mcp BIN --sim BIN
//
// The scenario POSTs an initialize request twice: once with Host and Origin of a foreign name
// (it wants a 4xx) and once with the URL's own loopback host (it wants a 2xx). Streamable HTTP is
// tested at /mcp; SSE at the /message endpoint of a stream this driver holds open, where a
// message is accepted with 202. Prints the suite's report per transport and "N passed, N failed"
// last; exits 1 when any run failed.
//
// The suite is pinned at 0.1.13: later releases import fs.globSync, which Node 20 does not have,
// and fail at start; the scenario's requests and checks are the same in them.

import {spawn} from 'node:child_process';
import {createRequire} from 'node:module';

import {Child, finish, kWait, freePort, waitForListener, withTimeout} from './processes.mjs';

const kScenario = 'dns-rebinding-protection';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${key}`);
    out[key.slice(2)] = argv[i + 1];
  }
  for (const need of ['zrv-mcp', 'sim']) {
    if (!out[need]) throw new Error(`--${need} is required`);
  }
  return out;
}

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

// Runs the scenario against url in a process of its own; resolves to its exit status.
function runScenario(url) {
  const cli = createRequire(import.meta.url)
                  .resolve('@modelcontextprotocol/conformance/package.json')
                  .replace(/package\.json$/, 'dist/index.js');
  const proc = spawn(
      process.execPath, [cli, 'server', '--url', url, '--scenario', kScenario],
      {stdio: ['ignore', 'inherit', 'inherit']});
  return withTimeout(
      new Promise((resolve) => proc.on('exit', (code, signal) => resolve(signal ?? code))),
      kWait * 3, `${kScenario} at ${url}`);
}

const opts = parseArgs(process.argv.slice(2));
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
  const targets = [
    ['streamable HTTP', `http://127.0.0.1:${httpPort}/mcp`],
    ['SSE', `http://127.0.0.1:${ssePort}${stream.endpoint}`],
  ];
  try {
    for (const [name, url] of targets) {
      console.log(`--- ${name}: ${url}`);
      const status = await runScenario(url);
      if (status === 0) {
        ++passed;
        console.log(`ok ${kScenario} over ${name}`);
      } else {
        ++failed;
        console.log(`FAILED ${kScenario} over ${name} (${status}); zrv-mcp's log:\n${server.err}`);
      }
    }
  } finally {
    stream.close();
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
