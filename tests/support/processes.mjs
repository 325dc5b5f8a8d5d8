// What the Node drivers of zrv-mcp share (tests/clients, tests/conformance, tests/deploy): child
// processes, time limits, loopback ports and the checks' count. Copied beside each driver by the
// build.

import {spawn} from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';

export const kWait = 20000;  // the longest wait for a process to start, answer or end

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A child process whose standard error is kept for the report and whose end is a promise.
export class Child {
  constructor(bin, args, options) {
    this.bin = bin;
    this.proc = spawn(bin, args, options);
    this.err = '';
    this.proc.stderr?.setEncoding('utf8');
    this.proc.stderr?.on('data', (d) => {
      this.err += d;
    });
    this.exited = new Promise((resolve) => {
      this.proc.on('error', (e) => resolve({code: null, signal: null, error: e}));
      this.proc.on('exit', (code, signal) => resolve({code, signal}));
    });
  }

  // Waits for a line of `stream` that matches `re`; fails when the process ends first.
  waitForLine(stream, re, what) {
    const lines = readline.createInterface({input: this.proc[stream]});
    const found = new Promise((resolve, reject) => {
      lines.on('line', (line) => {
        const m = line.match(re);
        if (m) {
          lines.close();
          resolve(m);
        }
      });
      this.exited.then((end) => {
        reject(new Error(`${what}: ${this.bin} ended (${describe(end)}); its log:\n${this.err}`));
      });
    });
    return withTimeout(found, kWait, what);
  }
}

export function describe(end) {
  if (end.error) return end.error.message;
  return end.signal ? `signal ${end.signal}` : `exit status ${end.code}`;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// zrv-mcp logs its address just before it binds: waits until a connection is taken.
export async function waitForListener(port, host = '127.0.0.1') {
  for (let i = 0; i < 200; ++i) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, host);
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nothing listens on ${host}:${port}`);
}

// Ends the driver: a process it started that still runs is a failure and is killed. Prints
// "N passed, N failed" last and exits 1 when anything failed.
// The checks of one run: each prints "ok NAME" or "FAILED NAME: why" as it ends, and is counted.
export class Checks {
  passed = 0;
  failed = 0;

  // Runs fn; whether it passed.
  async check(name, fn) {
    try {
      await fn();
      ++this.passed;
      console.log(`ok ${name}`);
      return true;
    } catch (e) {
      ++this.failed;
      console.log(`FAILED ${name}: ${e.message}`);
      return false;
    }
  }
}

// A driver's flags: "--name value" pairs as {name: value}, over `defaults`; each name in
// `required` must be given.
export function parseFlags(argv, required, defaults = {}) {
  const out = {...defaults};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${key}`);
    out[key.slice(2)] = argv[i + 1];
  }
  for (const need of required) {
    if (!out[need]) throw new Error(`--${need} is required`);
  }
  return out;
}

export function finish(children, passed, failed) {
  for (const c of children) {
    if (c.proc.exitCode === null && c.proc.signalCode === null) {
      ++failed;
      console.log(`FAILED ${c.bin} (pid ${c.proc.pid}) was left running; ended now`);
      c.proc.kill('SIGKILL');
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
