// Shared pieces of the web editor's tests: images made with the velreg tool,
// a `velreg serve` per test on a free loopback port, plain HTTP requests that
// may carry any header, and the system's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const VELREG = process.env.VELREG || path.join(here, '../../build/default/tools/velreg');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export function tempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'velreg-web-'));
  return { dir, file: (name) => path.join(dir, name), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function velreg(args, input) {
  return execFileSync(VELREG, args, { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

// A fresh image holding what an apply script makes.
export function makeImage(file, script) {
  velreg(['create', file]);
  if (script) velreg(['apply', file, '-'], script);
  return file;
}

// Starts `velreg serve` and waits for the URL it prints.
export function serve(store, args = []) {
  return new Promise((resolve, reject) => {
    // A file is served from its directory by its bare name, as a user
    // would start it (and as the page's status line then shows it).
    const remote = store.startsWith('etcd://');
    const proc = spawn(VELREG, ['serve', remote ? store : path.basename(store), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'], cwd: remote ? undefined : path.dirname(store) });
    let out = '', err = '';
    const timer = setTimeout(() => { proc.kill(); reject(new Error('velreg serve printed no URL: ' + err)); }, 10000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /^(http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)\n/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      const server = {
        url: m[0].trim(), base: m[1], port: Number(m[2]), token: m[3], proc,
        stderr: () => err,
        stop: () => new Promise((done) => {
          if (proc.exitCode !== null) return done(proc.exitCode);
          proc.once('exit', (code) => done(code));
          proc.kill('SIGTERM');
        }),
      };
      resolve(server);
    });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`velreg serve exited (${code}): ${err}`)); });
  });
}

// One HTTP request to 127.0.0.1 with exactly the headers given (Host
// included); resolves to {status, headers, body}.
export function request(port, { method = 'GET', path: p = '/', headers = {}, body, chunked = false } = {}) {
  if (body !== undefined && !chunked) headers = { 'Content-Length': Buffer.byteLength(body), ...headers };
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, setHost: !('Host' in headers) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, body: text, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('request timed out')));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A session cookie from the printed URL's token, and request helpers that
// send it with this server's Host (and Origin on writes).
export async function session(server) {
  const r = await request(server.port, { path: '/?token=' + server.token });
  const cookie = r.headers['set-cookie'][0].split(';')[0];
  const host = `127.0.0.1:${server.port}`;
  return {
    cookie,
    get: (p, headers = {}) => request(server.port, { path: p, headers: { Host: host, Cookie: cookie, ...headers } }),
    post: (p, body, version, headers = {}, chunked = false) => request(server.port, {
      method: 'POST', path: p, body, chunked,
      headers: { Host: host, Cookie: cookie, Origin: `http://${host}`, ...(version ? { 'If-Match': `"${version}"` } : {}), ...headers },
    }),
  };
}

export async function launchBrowser(extra = []) {
  const puppeteer = (await import('puppeteer-core')).default;
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
      // Pages in the background keep running: tests drive two at once.
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
      ...extra],
    protocolTimeout: 30000,
  });
}

export function writeFile(file, text) { writeFileSync(file, text); return file; }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

export const ETCD = '/usr/bin/etcd';
export const haveEtcd = () => existsSync(ETCD);

// An etcd server of its own on loopback ports; resolves to its etcd://
// store prefix and a stop function.
export async function startEtcd(dir) {
  const client = `http://127.0.0.1:${await freePort()}`, peer = `http://127.0.0.1:${await freePort()}`;
  const proc = spawn(ETCD, ['--name', 't', '--data-dir', path.join(dir, 'etcd'), '--listen-client-urls', client,
    '--advertise-client-urls', client, '--listen-peer-urls', peer, '--initial-advertise-peer-urls', peer,
    '--initial-cluster', 't=' + peer, '--log-level', 'error'], { stdio: 'ignore' });
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      const r = await fetch(client + '/health');
      if (r.ok) break;
    } catch (e) { /* not up yet */ }
    if (proc.exitCode !== null || Date.now() > deadline) { proc.kill(); throw new Error('etcd did not start'); }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    prefix: client.replace('http://', 'etcd://'),
    stop: () => new Promise((done) => { if (proc.exitCode !== null) return done(); proc.once('exit', done); proc.kill('SIGTERM'); }),
  };
}

// Reads a server-sent event stream until `until(text)` holds.
export function readEvents(port, headers, path_, until, ms = 10000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: path_, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; if (until(text)) { req.destroy(); resolve(text); } });
    });
    req.on('error', (e) => { if (e.code !== 'ECONNRESET') reject(e); });
    req.setTimeout(ms, () => { req.destroy(); reject(new Error('no event in time')); });
    req.end();
  });
}
