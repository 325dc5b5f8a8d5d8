// Drives zrv-mcp with one of the official MCP client libraries over one transport, against the
// platform simulator started with a token, and reports every check it makes.
//
//   node drive.mjs --client sdk|client|client-pinned|client-auto --transport stdio|sse|http \
//       --zrv-mcp BIN --sim BIN --tools-list FILE [--platform URL --token T] [--tls-dir DIR]
//
// With --tls-dir (sse and http only), zrv-mcp serves HTTPS with DIR/server.pem and
// DIR/server-key.pem as scripts/make-certs.sh writes them, and the client connects over https://;
// Node is to trust DIR/ca.pem through NODE_EXTRA_CA_CERTS, as a user's client would.
//
// `--client sdk` is @modelcontextprotocol/sdk, `--client client` the split package
// @modelcontextprotocol/client in its default mode (both speak the handshake era);
// `client-pinned` is the split client pinned to MCP 2026-07-28, and `client-auto` the same in its
// `auto` mode, which must negotiate 2026-07-28 too (neither over SSE). Without --platform the
// driver starts --sim (with its admin endpoint) on a free loopback port with a token of its own
// and stops it at the end; with --platform it uses a simulator that is already running with token
// T and --admin. Prints one line per check and "N passed, N failed" last; exits 1 when any check
// failed.

import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import {readFileSync} from 'node:fs';
import http from 'node:http';

import {Checks, Child, describe, finish, freePort, kWait, parseFlags, waitForListener, withTimeout} from './processes.mjs';

const kTransports = ['stdio', 'sse', 'http'];

function parseArgs(argv) {
  const out = parseFlags(argv, ['client', 'transport', 'zrv-mcp', 'tools-list']);
  if (!out.platform && !out.sim) throw new Error('--sim or --platform is required');
  if (out.platform && !out.token) throw new Error('--platform needs --token');
  if (!['sdk', 'client', 'client-pinned', 'client-auto'].includes(out.client)) {
    throw new Error(`unknown client ${out.client}`);
  }
  if (out.client.startsWith('client-') && out.transport === 'sse') {
    throw new Error('the 2026-07-28 era has no SSE transport');
  }
  if (!kTransports.includes(out.transport)) {
    throw new Error(`unknown transport ${out.transport}`);
  }
  if (out['tls-dir'] && out.transport === 'stdio') throw new Error('--tls-dir needs sse or http');
  return out;
}

// The two packages' classes under one set of names.
async function loadClient(which) {
  if (which === 'sdk') {
    const [index, stdio, sse, http] = await Promise.all([
      import('@modelcontextprotocol/sdk/client/index.js'),
      import('@modelcontextprotocol/sdk/client/stdio.js'),
      import('@modelcontextprotocol/sdk/client/sse.js'),
      import('@modelcontextprotocol/sdk/client/streamableHttp.js'),
    ]);
    return {
      Client: index.Client,
      StdioClientTransport: stdio.StdioClientTransport,
      SSEClientTransport: sse.SSEClientTransport,
      StreamableHTTPClientTransport: http.StreamableHTTPClientTransport,
    };
  }
  const [index, stdio] = await Promise.all([
    import('@modelcontextprotocol/client'),
    import('@modelcontextprotocol/client/stdio'),
  ]);
  return {
    Client: index.Client,
    StdioClientTransport: stdio.StdioClientTransport,
    SSEClientTransport: index.SSEClientTransport,
    StreamableHTTPClientTransport: index.StreamableHTTPClientTransport,
  };
}

function gone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

// The environment of a zrv-mcp that this driver starts: none of its settings from outside.
function serverEnv() {
  const env = {...process.env};
  for (const v
           of ['SSE_ADDR', 'HTTP_ADDR', 'DISABLE_STDIO', 'BASE_URL', 'TLS_SKIP_VERIFY',
               'TLS_CA_CERT', 'TIMEOUT', 'READ_ONLY', 'TOOLSETS', 'TOOLS', 'EXCLUDE_TOOLS',
               'AUDIT_LOG', 'LISTEN_TLS_CERT', 'LISTEN_TLS_KEY']) {
    delete env[v];
  }
  return env;
}

// What a tool result says, as text to search: its structured content, else its text blocks.
function resultText(result) {
  if (result.structuredContent !== undefined) return JSON.stringify(result.structuredContent);
  return (result.content ?? []).map((c) => c.text ?? '').join('\n');
}

function errorText(result) {
  return (result.content ?? []).map((c) => c.text ?? '').join('\n');
}

const opts = parseArgs(process.argv.slice(2));
const lib = await loadClient(opts.client === 'sdk' ? 'sdk' : 'client');
const kModern = '2026-07-28';
// The split client's negotiation options: its default (the handshake era), pinned, or auto.
const negotiation = {
  'client-pinned': {versionNegotiation: {mode: {pin: kModern}}},
  'client-auto': {versionNegotiation: {mode: 'auto'}},
}[opts.client] ??
    {};
// How long the platform takes to answer while a call is being cancelled; every cancellation must
// end the platform exchange far sooner.
const kSlowMs = 3000;
const kCancelBoundMs = 1000;
const golden = JSON.parse(readFileSync(opts['tools-list'], 'utf8')).tools.map((t) => t.name);
// Each pair uses its own disposable user, so that pairs may share one simulator.
const disposable = `usr-disposable-${
    {sdk: 1, client: 4, 'client-pinned': 7, 'client-auto': 8}[opts.client] +
    (opts.client.startsWith('client-') ? (opts.transport === 'http' ? 1 : 0) :
                                         kTransports.indexOf(opts.transport))}`;

const checks = new Checks();
const check = (name, fn) => checks.check(name, fn);

const children = [];  // every process this driver started, ended on the way out
let sim = null;
let platform = opts.platform;
let token = opts.token;
let deniedText = null;  // what the platform answers a request without the token

async function startSimulator() {
  token = randomBytes(12).toString('hex');
  const env = {...process.env};
  delete env.SIM_TOKEN;
  sim = new Child(
      opts.sim, ['--addr', '127.0.0.1:0', '--token', token, '--admin', '--stdin-eof'],
      {stdio: ['pipe', 'pipe', 'pipe'], env});
  children.push(sim);
  const m = await sim.waitForLine(
      'stdout', /^zrv-platform-sim listening on (https?:\/\/\S+)$/, 'simulator start');
  platform = m[1];
}

// The platform's own refusal, straight from the simulator: without the token nothing is served.
async function checkPlatformNeedsToken() {
  const url = `${platform}/api/v1/healthcheck`;
  const denied = await fetch(url);
  const body = await denied.text();
  assert.equal(denied.status, 401, `GET /api/v1/healthcheck without a token: ${denied.status}`);
  try {
    deniedText = JSON.parse(body).message;
  } catch {
    deniedText = body.trim();
  }
  assert.ok(deniedText, `the 401 answer has no text: ${JSON.stringify(body)}`);
  const allowed = await fetch(url, {headers: {Authorization: `Bearer ${token}`}});
  assert.equal(allowed.status, 200, `with the token: ${allowed.status} ${await allowed.text()}`);
}

// A connected client. Over stdio the client starts its own zrv-mcp, and `close` also checks how
// that process ended; over SSE and streamable HTTP it connects to the one server of this run.
async function connect(bearer) {
  const client = new lib.Client({name: 'zrv-mcp-client-test', version: '1.0.0'}, negotiation);
  if (opts.transport === 'stdio') {
    // Settings as flags only, in the reduced environment that the library gives the server.
    const env = {};
    for (const v of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[v] !== undefined) env[v] = process.env[v];
    }
    const transport = new lib.StdioClientTransport({
      command: opts['zrv-mcp'],
      args: [
        'serve', '--base-url', platform, '--headers', `Authorization=Bearer ${bearer}`,
        '--stdio-keep-authorization', '--sse-addr=', '--http-addr='
      ],
      env,
      stderr: 'pipe',
    });
    let err = '';
    transport.stderr.setEncoding('utf8');
    transport.stderr.on('data', (d) => {
      err += d;
    });
    await withTimeout(client.connect(transport), kWait, 'connect').catch((e) => {
      throw new Error(`${e.message}; zrv-mcp's log:\n${err}`);
    });
    // Neither library shows how its child ended; both pinned versions keep the child process
    // in `_process`.
    const proc = transport._process;
    assert.ok(proc, 'the stdio transport shows no child process');
    const exited = new Promise((resolve) => {
      if (proc.exitCode !== null || proc.signalCode !== null) {
        resolve({code: proc.exitCode, signal: proc.signalCode});
      }
      proc.on('exit', (code, signal) => resolve({code, signal}));
    });
    return {
      client,
      close: async () => {
        await client.close();
        const end = await withTimeout(exited, kWait, 'zrv-mcp end');
        assert.equal(describe(end), 'exit status 0', `zrv-mcp ended badly; its log:\n${err}`);
        // The library signals only a server that outlives its closed input.
        assert.ok(!err.includes('shutdown signal received'), `zrv-mcp needed a signal:\n${err}`);
        assert.ok(gone(proc.pid), `zrv-mcp ${proc.pid} is still there`);
      },
    };
  }

  // Both clients of an HTTP transport share one server, each with its own credential.
  httpServer ??= await startHttpServer();
  const {addr, sse, scheme} = httpServer;
  // The platform credential goes in the client's own request headers.
  const requestInit = {headers: {Authorization: `Bearer ${bearer}`}};
  const transport = sse ?
      new lib.SSEClientTransport(new URL(`${scheme}://${addr}/sse`), {requestInit}) :
      new lib.StreamableHTTPClientTransport(new URL(`${scheme}://${addr}/mcp`), {requestInit});
  await withTimeout(client.connect(transport), kWait, 'connect').catch((e) => {
    throw new Error(`${e.message}; zrv-mcp's log:\n${httpServer.server.err}`);
  });
  return {
    client,
    close: async () => {
      if (!sse) await transport.terminateSession();
      await client.close();
    },
  };
}

let httpServer = null;  // zrv-mcp serving SSE or streamable HTTP, and its address

// The simulator's admin endpoint, over one kept connection: its open connections then count that
// one and the platform connections of zrv-mcp.
const statsAgent = new http.Agent({keepAlive: true, maxSockets: 1});
function admin(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
        new URL(path, platform), {
          method,
          agent: statsAgent,
          // The simulator wants its token on its admin endpoint too.
          headers: {
            Authorization: `Bearer ${token}`,
            ...(body ? {'Content-Type': 'application/json'} : {}),
          },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => text += d);
          res.on(
              'end',
              () => res.statusCode === 200 ?
                  resolve(JSON.parse(text)) :
                  reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`)));
        });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}
const stats = () => admin('GET', '/_sim/stats');

async function waitConnections(n, ms) {
  const until = Date.now() + ms;
  for (;;) {
    if ((await stats()).connections - 1 === n) return true;
    if (Date.now() > until) return false;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

// Waits until the platform has received `n` requests since it counted `first`, besides these
// questions, which it counts too; then the connections open, besides the one asking.
async function waitRequests(first, n, ms) {
  const until = Date.now() + ms;
  for (let asked = 1;; ++asked) {
    const now = await stats();
    if (now.requests - first - asked >= n) return now.connections - 1;
    if (Date.now() > until) return -1;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

// With the platform slowed down, a call is started and cancelled through the client's own means
// (an AbortSignal) once its platform exchange is open; the call must end then, and so must the
// exchange, long before the platform would have answered.
async function cancelSlowCall(client) {
  await admin('PATCH', '/_sim/faults', {latency_ms: kSlowMs});
  try {
    const before = (await stats()).requests;
    const abort = new AbortController();
    const params = {name: 'get_node_by_id', arguments: {node_id: 'node-1'}};
    // The 1.x client takes a result schema before its options.
    const pending = opts.client === 'sdk' ?
        client.callTool(params, undefined, {signal: abort.signal}) :
        client.callTool(params, {signal: abort.signal});
    const settled = pending.then(() => 'answered', (e) => {
      if (process.env.DRIVE_DEBUG) console.log(`# rejected: ${e.message}`);
      return 'rejected';
    });
    // The call's exchange is open (on a kept connection, or a new one) once its request arrived.
    const open = await waitRequests(before, 1, kWait);
    assert.ok(open > 0, 'the call\'s platform request never arrived');
    const t0 = Date.now();
    abort.abort('the user gave up');
    assert.equal(await withTimeout(settled, kCancelBoundMs, 'the cancelled call'), 'rejected');
    assert.ok(
        await waitConnections(open - 1, kCancelBoundMs),
        `the platform exchange outlived its call by ${kCancelBoundMs} ms`);
    console.log(`# platform exchange ended ${Date.now() - t0} ms after the cancellation`);
  } finally {
    await admin('DELETE', '/_sim/faults');
  }
}

async function startHttpServer() {
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const sse = opts.transport === 'sse';
  const tlsDir = opts['tls-dir'];
  const tls = tlsDir ?
      [
        '--listen-tls-cert', `${tlsDir}/server.pem`, '--listen-tls-key', `${tlsDir}/server-key.pem`
      ] :
      [];
  const server = new Child(
      opts['zrv-mcp'],
      [
        'serve', '--base-url', platform, '--disable-stdio', '--sse-addr', sse ? addr : '',
        '--http-addr', sse ? '' : addr, ...tls
      ],
      {stdio: ['ignore', 'ignore', 'pipe'], env: serverEnv()});
  children.push(server);
  await server.waitForLine(
      'stderr', new RegExp(`Serving ${sse ? 'SSE' : 'HTTP'} at ${addr}$`), 'zrv-mcp start');
  await waitForListener(port);
  // The certificate names localhost and 127.0.0.1; the client checks it against the CA it trusts.
  return {
    addr: tlsDir ? `localhost:${port}` : addr,
    sse,
    server,
    scheme: tlsDir ? 'https' : 'http'
  };
}

async function stopHttpServer() {
  const {server} = httpServer;
  server.proc.kill('SIGTERM');
  const end = await withTimeout(server.exited, kWait, 'zrv-mcp end');
  assert.equal(describe(end), 'exit status 0', `zrv-mcp ended badly; its log:\n${server.err}`);
  assert.ok(gone(server.proc.pid), `zrv-mcp ${server.proc.pid} is still there`);
}

const used = new Set();  // every tool called through a client

async function call(client, name, args) {
  used.add(name);
  return withTimeout(client.callTool({name, arguments: args}), kWait, name);
}

async function expectOk(client, name, args, mustHold = []) {
  const r = await call(client, name, args);
  assert.ok(!r.isError, `${name} gave an error result: ${errorText(r)}`);
  const text = resultText(r);
  for (const s of mustHold) assert.ok(text.includes(s), `${name} lacks ${s}: ${text}`);
  return r;
}

// Every tool once at least: the read-only ones on seed objects.
const kReads = [
  ['get_current_node', {}, ['"node-1"']],
  ['get_current_organization', {}, ['"org-1"', '"cls-1"']],
  ['list_organizations', {}, ['"org-1"', '"org-2"']],
  ['get_organization_by_id', {organization_id: 'org-1'}, ['"org-1"']],
  ['list_users_in_organization_by_id', {organization_id: 'org-1'}, ['"usr-1"']],
  ['get_cluster_hardware_by_id', {cluster_id: 'cls-1'}, []],
  ['get_cluster_licensing_by_id', {cluster_id: 'cls-1'}, []],
  ['get_instances_in_cluster', {cluster_id: 'cls-1'}, ['"inst-1"']],
  ['get_instances_in_node', {node_id: 'node-1'}, ['"inst-1"']],
  ['get_node_by_id', {node_id: 'node-1'}, ['"node-1"']],
  ['get_node_hardware_by_id', {node_id: 'node-1'}, []],
  ['get_node_license_by_id', {node_id: 'node-1'}, []],
  ['get_node_pcidevices_by_id', {node_id: 'node-1'}, []],
  ['get_node_storagepools_by_id', {node_id: 'node-1'}, []],
  ['get_images', {node_id: 'node-1'}, []],
];

async function run() {
  console.log(`# ${opts.client} over ${opts.transport}`);
  if (!platform) {
    if (!await check('simulator starts with a token', startSimulator)) return;
  }
  await check('simulator refuses a request without the token', checkPlatformNeedsToken);

  let session = null;
  if (!await check('client connects', async () => {
        session = await connect(token);
      })) {
    return;
  }
  const {client} = session;

  await check('lists exactly the twenty tools', async () => {
    const {tools} = await withTimeout(client.listTools(), kWait, 'tools/list');
    assert.deepEqual(tools.map((t) => t.name), golden);
    assert.equal(tools.length, 20);
  });

  for (const [name, args, mustHold] of kReads) {
    await check(`${name} answers with the token`, async () => {
      await expectOk(client, name, args, mustHold);
    });
  }

  await check('an organization it created is listed, fetched and deleted', async () => {
    const name = `clients-${opts.client}-${opts.transport}`;
    const made =
        await expectOk(client, 'create_organization', {name, description: 'made by a client test'});
    const id = made.structuredContent?.id;
    assert.ok(typeof id === 'string' && id !== '', `no id in ${resultText(made)}`);
    assert.ok(!['org-1', 'org-2'].includes(id), `create_organization gave the seed's ${id}`);
    await expectOk(client, 'list_organizations', {}, [`"${id}"`]);
    await expectOk(client, 'get_organization_by_id', {organization_id: id}, [`"${name}"`]);
    await expectOk(client, 'delete_organization_by_id', {organization_id: id, are_you_sure: true});
    const after = await call(client, 'get_organization_by_id', {organization_id: id});
    assert.ok(after.isError, `the deleted ${id} is still there: ${resultText(after)}`);
    assert.ok(errorText(after) !== '', 'the error result has no text');
  });

  await check(`${disposable}: sessions invalidated, then deleted`, async () => {
    await expectOk(
        client, 'list_users_in_organization_by_id', {organization_id: 'org-2'},
        [`"${disposable}"`]);
    await expectOk(client, 'invalidate_user_sessions_by_id', {user_id: disposable});
    await expectOk(client, 'delete_user_by_id', {user_id: disposable});
    const left =
        await expectOk(client, 'list_users_in_organization_by_id', {organization_id: 'org-2'});
    assert.ok(!resultText(left).includes(`"${disposable}"`), `${disposable} is still listed`);
  });

  await check('running inst-1 is killed', async () => {
    await expectOk(
        client, 'power_instance', {node_id: 'node-1', instance_id: 'inst-1', action: 'kill'});
  });

  await check('an unknown id gives a tool error result', async () => {
    const r = await call(client, 'get_node_by_id', {node_id: 'node-does-not-exist'});
    assert.equal(r.isError, true, `no error result: ${resultText(r)}`);
    assert.ok(errorText(r) !== '', 'the error result has no text');
  });

  await check('an unknown tool gives a JSON-RPC error', async () => {
    await assert.rejects(call(client, 'no_such_tool', {}), (e) => {
      assert.equal(e.code, -32602, `${e.code} ${e.message}`);
      assert.match(e.message, /tool 'no_such_tool' not found/);
      return true;
    });
  });

  if (opts['tls-dir']) {
    await check('plain HTTP to the HTTPS port fails, and the TLS session goes on', async () => {
      const {addr} = httpServer;
      await assert.rejects(fetch(`http://${addr}/${opts.transport === 'sse' ? 'sse' : 'mcp'}`));
      await expectOk(client, 'get_node_by_id', {node_id: 'node-1'}, ['"node-1"']);
    });
  }

  await check(
      `negotiates ${opts.client.startsWith('client-') ? kModern : 'the handshake era'}`,
      async () => {
        const version = client.getNegotiatedProtocolVersion?.();
        if (opts.client.startsWith('client-')) {
          assert.equal(version, kModern);
        } else if (version !== undefined) {
          assert.ok(version < kModern, `negotiated ${version}`);
        }
      });

  await check('a slow call it cancels ends at once, its platform exchange too', async () => {
    await cancelSlowCall(client);
  });

  await check('every tool was called', async () => {
    assert.deepEqual(golden.filter((n) => !used.has(n)), []);
  });

  await check('a wrong token gives the platform\'s 401 text in the tool result', async () => {
    const wrong = await connect(`not-${token}`);
    try {
      const r = await call(wrong.client, 'get_node_by_id', {node_id: 'node-1'});
      assert.equal(r.isError, true, `the wrong token was served: ${resultText(r)}`);
      assert.ok(deniedText, 'the platform\'s 401 text is unknown (its own check failed)');
      assert.ok(errorText(r).includes(deniedText), `"${errorText(r)}" lacks "${deniedText}"`);
    } finally {
      await wrong.close();
    }
  });

  if (httpServer) {
    await check('client closes', () => session.close());
    await check('zrv-mcp ends cleanly on SIGTERM', stopHttpServer);
  } else {
    await check('client closes and zrv-mcp ends with its input', () => session.close());
  }
}

try {
  await run();
} catch (e) {
  ++checks.failed;
  console.log(`FAILED driver: ${e.stack}`);
}

// The simulator ends with its input; anything still running after that is a fault.
if (sim) {
  await check('simulator ends with its input', async () => {
    sim.proc.stdin.end();
    const end = await withTimeout(sim.exited, kWait, 'simulator end');
    assert.equal(describe(end), 'exit status 0', `simulator log:\n${sim.err}`);
  });
}
statsAgent.destroy();
finish(children, checks.passed, checks.failed);
