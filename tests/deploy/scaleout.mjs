// Three zrv-mcp replicas and the platform simulator on loopback behind HAProxy, run with the
// repository's own deploy/haproxy/haproxy.cfg, driven by the official TypeScript SDK client:
//
//   node scaleout.mjs --zrv-mcp BIN --sim BIN --haproxy BIN --config FILE [--calls N]
//       [--load SESSIONS]
//
// Each replica has a loopback address of its own (127.0.0.2 to .4, the same ports on each, as
// separate hosts would) and sends its name in a header with every platform request; the
// simulator counts its requests by that header, so it shows which replica served each tool
// call. One SSE session's calls must all land on one replica; one streamable HTTP session's
// calls must land on all three; then one replica is killed and that session's next calls must
// all still succeed, on the other two. Last r3 is killed while four sessions make calls back to
// back: until the kernel has torn the process down, its port still takes connections, so a
// session may lose the one call that reached r3 as it died (HAProxy answers 502, or closes the
// connection, and does not resend a request it has sent: a tool call may change the platform),
// at once and only that one. Prints one line per check, the calls per replica, and
// "N passed, N failed" last.
//
// With --load, a measurement instead of those checks: SESSIONS streamable HTTP sessions make
// calls back to back for four seconds, r2 is killed after two, and the driver reports how many
// calls were made and how many failed (those r2 was serving when it died), with their errors.

import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {SSEClientTransport} from '@modelcontextprotocol/sdk/client/sse.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import net from 'node:net';

import {Checks, Child, describe, finish, kWait, parseFlags, waitForListener, withTimeout} from './processes.mjs';


const opts = parseFlags(process.argv.slice(2), ['zrv-mcp', 'sim', 'haproxy', 'config'], {calls: '30'});
const kCalls = Number(opts.calls);
const kReplicas = ['r1', 'r2', 'r3'];
const kHosts = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
const kTallyHeader = 'X-Zrv-Replica';

const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);

function listen(host, port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, host, () => resolve(server));
  });
}

// A port free on every one of `hosts` at once (the kernel picks it on the first).
async function freePortOn(hosts) {
  for (let attempt = 0; attempt < 20; ++attempt) {
    const first = await listen(hosts[0], 0);
    const port = first.address().port;
    const rest = await Promise.all(hosts.slice(1).map((h) => listen(h, port)));
    await Promise.all([first, ...rest].filter(Boolean).map((s) => new Promise((r) => s.close(r))));
    if (rest.every(Boolean)) return port;
  }
  throw new Error(`no port free on all of ${hosts}`);
}

// The environment of a zrv-mcp this driver starts: none of its settings from outside.
function serverEnv() {
  const env = {...process.env};
  for (const v of Object.keys(env)) {
    if (/^(SSE_ADDR|HTTP_ADDR|DISABLE_STDIO|BASE_URL|TLS_\w+|TIMEOUT|MAX_\w+|SESSION_\w+|ALLOWED_\w+|STDIO_\w+)$/
            .test(v)) {
      delete env[v];
    }
  }
  return env;
}

const children = [];
// However the driver ends, nothing it started outlives it.
process.on('exit', () => {
  for (const c of children) {
    if (c.proc.exitCode === null && c.proc.signalCode === null) c.proc.kill('SIGKILL');
  }
});
const token = randomBytes(12).toString('hex');
let platform = null;
let sim = null;
const replicas = new Map();  // name -> Child
let haproxy = null;
let lb = null;  // {http, sse}: the load balancer's URLs

async function startAll() {
  const simEnv = {...process.env};
  delete simEnv.SIM_TOKEN;
  sim = new Child(
      opts.sim,
      [
        '--addr', '127.0.0.1:0', '--token', token, '--admin', '--tally-header', kTallyHeader,
        '--stdin-eof'
      ],
      {stdio: ['pipe', 'pipe', 'pipe'], env: simEnv});
  children.push(sim);
  platform = (await sim.waitForLine(
      'stdout', /^zrv-platform-sim listening on (https?:\/\/\S+)$/, 'simulator start'))[1];

  const httpPort = await freePortOn(kHosts);
  const ssePort = await freePortOn(kHosts);
  await Promise.all(kReplicas.map(async (name, i) => {
    const host = kHosts[i];
    const r = new Child(
        opts['zrv-mcp'],
        [
          'serve', '--base-url', platform, '--disable-stdio', '--sse-addr', `${host}:${ssePort}`,
          '--http-addr', `${host}:${httpPort}`, '--headers', `${kTallyHeader}=${name}`
        ],
        {stdio: ['ignore', 'ignore', 'pipe'], env: serverEnv()});
    children.push(r);
    replicas.set(name, r);
    await r.waitForLine('stderr', /Serving HTTP at /, `${name} start`);
    await waitForListener(httpPort, host);
    await waitForListener(ssePort, host);
  }));

  const [lbHttp, lbSse] = [await freePortOn(['127.0.0.1']), await freePortOn(['127.0.0.1'])];
  const env = {
    ...process.env,
    ZRV_LB_HTTP_BIND: `127.0.0.1:${lbHttp}`,
    ZRV_LB_SSE_BIND: `127.0.0.1:${lbSse}`,
    ZRV_HTTP_PORT: String(httpPort),
    ZRV_SSE_PORT: String(ssePort),
  };
  delete env.ZRV_OPS_PORT;
  kHosts.forEach((h, i) => {
    env[`ZRV_REPLICA${i + 1}`] = h;
  });
  haproxy =
      new Child(opts.haproxy, ['-db', '-f', opts.config], {stdio: ['ignore', 'pipe', 'pipe'], env});
  haproxy.out = '';
  haproxy.proc.stdout.setEncoding('utf8');
  haproxy.proc.stdout.on('data', (d) => {
    haproxy.out += d;
  });
  children.push(haproxy);
  await Promise.race([
    Promise.all([waitForListener(lbHttp), waitForListener(lbSse)]),
    haproxy.exited.then((end) => {
      throw new Error(`haproxy ended (${describe(end)}):\n${haproxy.err}`);
    }),
  ]);
  lb = {http: `http://127.0.0.1:${lbHttp}/mcp`, sse: `http://127.0.0.1:${lbSse}/sse`};
}

// Platform requests so far by replica, as the simulator counted them.
async function tally() {
  const r = await fetch(`${platform}/_sim/stats`, {headers: {Authorization: `Bearer ${token}`}});
  const t = (await r.json()).tally ?? {};
  return Object.fromEntries(kReplicas.map((n) => [n, t[n] ?? 0]));
}

const diff = (after, before) => Object.fromEntries(kReplicas.map((n) => [n, after[n] - before[n]]));
const show = (counts) => kReplicas.map((n) => `${n} ${counts[n]}`).join(', ');

async function connect(transport) {
  const client = new Client({name: 'zrv-mcp-scaleout-test', version: '1.0.0'});
  client.transportErrors = [];
  await withTimeout(client.connect(transport), kWait, 'connect');
  transport.onerror = (e) => client.transportErrors.push(e.message);
  return client;
}

// `n` calls in a row, each of which answers from the platform through one replica; returns how
// many failed, with the first failure's text.
async function calls(client, n) {
  let lost = 0;
  let first = null;
  for (let i = 0; i < n; ++i) {
    try {
      const r = await withTimeout(
          client.callTool({name: 'get_node_by_id', arguments: {node_id: 'node-1'}}), kWait,
          'get_node_by_id');
      const text = (r.content ?? []).map((c) => c.text ?? '').join('');
      if (r.isError || !text.includes('"node-1"')) throw new Error(`answer: ${text}`);
    } catch (e) {
      ++lost;
      first ??= `call ${i + 1}: ${e.message}`;
    }
  }
  return {lost, first};
}

const headers = {
  Authorization: `Bearer ${token}`
};
const figures = [];

// The configuration's other branch, probes on the operations listener, which the replicas here
// do not run: HAProxy must accept it all the same (`haproxy -c` binds nothing).
async function checkOpsBranch() {
  const env = {
    ...process.env,
    ZRV_OPS_PORT: '9464',
    ZRV_HTTP_PORT: '2223',
    ZRV_SSE_PORT: '2222',
    ZRV_LB_HTTP_BIND: '127.0.0.1:2223',
    ZRV_LB_SSE_BIND: '127.0.0.1:2222'
  };
  kHosts.forEach((h, i) => {
    env[`ZRV_REPLICA${i + 1}`] = h;
  });
  const c =
      new Child(opts.haproxy, ['-c', '-f', opts.config], {stdio: ['ignore', 'pipe', 'pipe'], env});
  const end = await withTimeout(c.exited, kWait, 'haproxy -c');
  assert.equal(describe(end), 'exit status 0', c.err);
  assert.doesNotMatch(c.err, /WARNING|ALERT/, c.err);
}

async function run() {
  await check(
      'haproxy accepts the configuration with readiness checks on the ops port', checkOpsBranch);
  if (!await check('the simulator, three replicas and haproxy start', startAll)) return;

  await check('one SSE session: its stream and every POST stay on one replica', async () => {
    const before = await tally();
    const client = await connect(new SSEClientTransport(new URL(lb.sse), {requestInit: {headers}}));
    const {lost, first} = await calls(client, kCalls);
    const counts = diff(await tally(), before);
    await client.close();
    figures.push(`SSE session, ${kCalls} calls: ${show(counts)}; failed ${lost}`);
    assert.equal(lost, 0, first);
    const used = kReplicas.filter((n) => counts[n] > 0);
    assert.equal(used.length, 1, `calls on ${show(counts)}`);
    assert.equal(counts[used[0]], kCalls);
  });

  const transport = new StreamableHTTPClientTransport(new URL(lb.http), {requestInit: {headers}});
  let client = null;
  if (!await check('a streamable HTTP session connects through the load balancer', async () => {
        client = await connect(transport);
      })) {
    return;
  }

  await check('its calls land on all three replicas', async () => {
    const before = await tally();
    const {lost, first} = await calls(client, kCalls);
    const counts = diff(await tally(), before);
    figures.push(`streamable HTTP, ${kCalls} calls, 3 replicas: ${show(counts)}; failed ${lost}`);
    assert.equal(lost, 0, first);
    for (const n of kReplicas) assert.ok(counts[n] > 0, `none on ${n}: ${show(counts)}`);
    assert.equal(Object.values(counts).reduce((a, b) => a + b), kCalls);
  });

  await check('with r2 killed, the session\'s next calls all succeed on r1 and r3', async () => {
    const victim = replicas.get('r2');
    victim.proc.kill('SIGKILL');
    assert.equal(describe(await withTimeout(victim.exited, kWait, 'r2 end')), 'signal SIGKILL');
    const before = await tally();
    const {lost, first} = await calls(client, kCalls);
    const counts = diff(await tally(), before);
    figures.push(
        `streamable HTTP, ${kCalls} calls after r2 was killed: ${show(counts)}; ` +
        `failed ${lost}`);
    assert.equal(lost, 0, first);
    assert.equal(counts.r2, 0);
    assert.ok(counts.r1 > 0 && counts.r3 > 0, show(counts));
    assert.equal(counts.r1 + counts.r3, kCalls);
  });

  await check(
      'under load, killing r3 costs each session at most the one call sent to it', async () => {
        const {made, failures, counts} = await killUnderLoad(4, 'r3', 1000);
        figures.push(
            `4 sessions for 1 s, r3 killed after 0.5 s: ${made} calls, ` +
            `${failures.length} failed; platform requests ${show(counts)}`);
        const sessions = failures.map((f) => f.session);
        assert.equal(new Set(sessions).size, sessions.length, JSON.stringify(failures));
        for (const f of failures) {
          assert.ok(f.after >= 0 && f.after < 1000, JSON.stringify(f));
        }
        assert.ok(counts.r1 > 0 && counts.r3 > 0, show(counts));
      });

  await check('the session ends cleanly', async () => {
    await transport.terminateSession();
    await client.close();
  });

  await check('haproxy logged requests on every replica and took r2 out', async () => {
    const log = haproxy.out + haproxy.err;
    for (const n of kReplicas)
      assert.match(log, new RegExp(` mcp_http/${n} `), `no request on ${n}`);
    assert.match(log, /Server mcp_http\/r2 is DOWN/, log.slice(-2000));
  });
}

// `sessions` streamable HTTP sessions make calls back to back for `ms` milliseconds, and
// `victim` is killed half-way. Returns the calls made, the failures (by session, with the time
// after the kill and the error), and the platform requests by replica meanwhile.
async function killUnderLoad(sessions, victim, ms) {
  const clients = [];
  for (let i = 0; i < sessions; ++i) {
    clients.push(await connect(
        new StreamableHTTPClientTransport(new URL(lb.http), {requestInit: {headers}})));
  }
  const before = await tally();
  const stopAt = Date.now() + ms;
  let killedAt = null;
  let made = 0;
  const failures = [];
  const worker = async (client, session) => {
    while (Date.now() < stopAt) {
      ++made;
      const {lost, first} = await calls(client, 1);
      if (lost) {
        failures.push({session, after: Date.now() - (killedAt ?? Infinity), text: first.slice(8)});
      }
    }
  };
  const killer = (async () => {
    await new Promise((resolve) => setTimeout(resolve, ms / 2));
    killedAt = Date.now();
    replicas.get(victim).proc.kill('SIGKILL');
    await replicas.get(victim).exited;
  })();
  await Promise.all([...clients.map(worker), killer]);
  const counts = diff(await tally(), before);
  for (const c of clients) await c.close();
  return {made, failures, counts};
}

// The --load measurement: calls in flight when a replica dies.
async function load(sessions) {
  if (!await check('the simulator, three replicas and haproxy start', startAll)) return;
  const {made, failures, counts} = await killUnderLoad(sessions, 'r2', 4000);
  figures.push(
      `${sessions} sessions for 4 s, r2 killed after 2 s: ${made} calls, ${failures.length} ` +
      `failed; platform requests ${show(counts)}`);
  for (const f of failures) figures.push(`  session ${f.session}, ${f.after} ms after: ${f.text}`);
}

try {
  await (opts.load ? load(Number(opts.load)) : run());
} catch (e) {
  ++checks.failed;
  console.log(`FAILED driver: ${e.stack}`);
}
for (const f of figures) console.log(`# ${f}`);

// Everything that still runs is stopped; the replicas end as a signal has them end.
await check('the replicas left end cleanly on SIGTERM', async () => {
  const left = [...replicas.entries()].filter(
      ([, r]) => r.proc.exitCode === null && r.proc.signalCode === null);
  for (const [, r] of left) r.proc.kill('SIGTERM');
  for (const [n, r] of left) {
    const end = await withTimeout(r.exited, kWait, `${n} end`);
    assert.equal(describe(end), 'exit status 0', `${n}'s log:\n${r.err}`);
  }
});
if (haproxy) {
  haproxy.proc.kill('SIGTERM');
  await withTimeout(haproxy.exited, kWait, 'haproxy end').catch(() => {});
}
if (sim) {
  await check('the simulator ends with its input', async () => {
    sim.proc.stdin.end();
    const end = await withTimeout(sim.exited, kWait, 'simulator end');
    assert.equal(describe(end), 'exit status 0', `simulator log:\n${sim.err}`);
  });
}
finish(children, checks.passed, checks.failed);
