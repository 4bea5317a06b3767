// Shared pieces of the web editor's tests: images made with the velreg tool,
// a `velreg serve` per test on a free loopback port, plain HTTP requests that
// may carry any header, and the system's Chromium.
import { spawn, execFileSync } from 'node:child_process';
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
    const proc = spawn(VELREG, ['serve', store, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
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
