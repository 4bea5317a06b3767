// The web editor's HTTP API without a browser: who it admits, what it
// answers, how writes meet a changed image, and hostile requests.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { haveEtcd, makeImage, readEvents, request, serve, session, startEtcd, tempDir, velreg } from './lib.mjs';

const SCRIPT = `mkkey app\\display
set -c app name string "demo"
set app count dword 42
set app big qword 18446744073709551615
set app\\display on bool true
set app blob binary 00ff10
`;

describe('velreg serve API', { timeout: 60000 }, () => {
  let tmp, image, server, s;
  before(async () => {
    tmp = tempDir();
    image = makeImage(tmp.file('a.vreg'), SCRIPT);
    server = await serve(image, ['--writable', '--max-decoded', '256K']);
    s = await session(server);
  });
  after(async () => { await server.stop(); tmp.remove(); });

  test('the token becomes an HttpOnly, SameSite=Strict cookie and leaves the address', async () => {
    const r = await request(server.port, { path: '/?token=' + server.token });
    assert.equal(r.status, 303);
    assert.equal(r.headers.location, '/');
    assert.match(r.headers['set-cookie'][0], /^velreg_session_\d+=[0-9a-f]{32}; HttpOnly; SameSite=Strict; Path=\/$/);
    assert.ok(!r.headers['set-cookie'][0].includes(server.token), 'the cookie is not the printed token');
    const page = await s.get('/');
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-security-policy'], "default-src 'self'");
    assert.match(page.body, /<script src="\/app.js"/);
  });

  test('requests without the session, with a foreign Host or Origin, are refused', async () => {
    const host = `127.0.0.1:${server.port}`;
    const cases = [
      ['no cookie', { path: '/api/info', headers: { Host: host } }, 403],
      ['a wrong token', { path: '/?token=' + '0'.repeat(32), headers: { Host: host } }, 403],
      ['a forged cookie', { path: '/api/info', headers: { Host: host, Cookie: `velreg_session_${server.port}=${'a'.repeat(32)}` } }, 403],
      ['a rebound name', { path: '/api/info', headers: { Host: `evil.example:${server.port}`, Cookie: s.cookie } }, 403],
      ['another port', { path: '/api/info', headers: { Host: '127.0.0.1:1', Cookie: s.cookie } }, 403],
      ['no Host', { path: '/api/info', headers: { Host: '', Cookie: s.cookie } }, 403],
      ['a token through a rebound name', { path: '/?token=' + server.token, headers: { Host: `evil.example:${server.port}` } }, 403],
      ['a foreign Origin', { method: 'POST', path: '/api/apply', body: 'mkkey x', headers: { Host: host, Cookie: s.cookie, Origin: 'http://evil.example', 'If-Match': 'x' } }, 403],
      ['no Origin', { method: 'POST', path: '/api/apply', body: 'mkkey x', headers: { Host: host, Cookie: s.cookie, 'If-Match': 'x' } }, 403],
      ['a preflight', { method: 'OPTIONS', path: '/api/apply', headers: { Host: host, Cookie: s.cookie, Origin: 'http://evil.example' } }, 405],
    ];
    for (const [what, req, status] of cases) {
      const r = await request(server.port, req);
      assert.equal(r.status, status, what);
      assert.equal(r.headers['access-control-allow-origin'], undefined, what);
      assert.equal(r.headers['set-cookie'], undefined, what);
    }
    for (const name of ['localhost', '[::1]']) {
      const r = await s.get('/api/info', { Host: `${name}:${server.port}` });
      assert.equal(r.status, 200, name);
    }
    assert.match(velreg(['get', image, 'app', 'count']), /^42\n/, 'nothing refused was written');
  });

  test('reads answer the tool\'s --json documents with the image version', async () => {
    const ls = await s.get('/api/ls?key=app');
    assert.equal(ls.status, 200);
    const tool = JSON.parse(velreg(['ls', image, 'app', '--json', '--qword-strings']));
    const { version, ...doc } = ls.json;
    assert.deepEqual({ ...doc, values: doc.values.map(({ size, ...v }) => v) }, tool);
    assert.deepEqual(doc.values.map((v) => v.size), [4, 4, 8, 3]);
    assert.equal(ls.headers.etag, `"${version}"`);

    const info = await s.get('/api/info');
    assert.equal(info.json.version, version);
    assert.deepEqual([info.json.ok, info.json.keys, info.json.values, info.json.levels, info.json.writable], [true, 3, 5, 3, true]);
    const tree = await s.get('/api/tree');
    assert.deepEqual(tree.json.keys, [{ name: 'app', keys: 1, values: 4 }]);
    const get = await s.get('/api/get?key=app&name=big');
    assert.equal(get.json.value, '18446744073709551615');
    const find = await s.get('/api/find?pattern=DEM&ignore_case=1');
    assert.deepEqual(find.json.matches, JSON.parse(velreg(['find', image, 'DEM', '-i', '--json'])).matches);
    const exp = await s.get('/api/export?key=app&format=reg');
    assert.equal(exp.body, velreg(['export', image, 'app', '--format', 'reg']));
    const check = await s.get('/api/check');
    assert.equal(check.json.ok, true);
    const raw = await s.get('/api/raw?key=app&name=blob');
    assert.equal(Buffer.from(raw.body, 'latin1').length, 3);
  });

  test('a write names its version; a stale one gets 409 and the differences', async () => {
    const v0 = (await s.get('/api/info')).json.version;
    assert.equal((await s.post('/api/apply', 'set app count dword 43')).status, 428);
    const ok = await s.post('/api/apply', 'set app count dword 43\n', v0);
    assert.equal(ok.status, 200, ok.body);
    assert.equal(ok.json.applied, 1);
    assert.notEqual(ok.json.version, v0);
    assert.deepEqual(ok.json.differences.map((d) => [d.change, d.key, d.value, d.b.value]), [['changed', 'app', 'count', 43]]);
    const stale = await s.post('/api/apply', 'set app count dword 44\n', v0);
    assert.equal(stale.status, 409);
    assert.equal(stale.json.version, ok.json.version);
    assert.deepEqual(stale.json.differences.map((d) => [d.key, d.value, d.a.value, d.b.value]), [['app', 'count', 42, 43]]);
    assert.match(velreg(['get', image, 'app', 'count']), /^43\n/);
  });

  test('a batch failing in the middle writes nothing and names its line', async () => {
    const before = readFileSync(image);
    const v = (await s.get('/api/info')).json.version;
    const r = await s.post('/api/apply', 'set app count dword 1\nset app count byte 300\nmkkey later\n', v);
    assert.equal(r.status, 422);
    assert.match(r.json.error, /^line 2: /);
    assert.deepEqual(readFileSync(image), before);
  });

  test('import answers its differences first in a dry run, and shows refusals by line', async () => {
    const v = (await s.get('/api/info')).json.version;
    const before = readFileSync(image);
    const json = JSON.stringify({ velreg: 1, root: { name: '', values: [{ name: 'n', type: 4, value: 7 }], keys: [] } });
    const dry = await s.post('/api/import?at=imported&dry_run=1', json, v);
    assert.equal(dry.status, 200, dry.body);
    assert.deepEqual(dry.json.differences.map((d) => [d.change, d.key, d.value ?? null]), [['added', 'imported', null]]);
    assert.deepEqual(readFileSync(image), before, 'a dry run writes nothing');
    const real = await s.post('/api/import?at=imported', json, v);
    assert.equal(real.status, 200, real.body);
    assert.match(velreg(['get', image, 'imported', 'n']), /^7\n/);
    const bad = await s.post('/api/import?format=reg&dry_run=1', 'velreg registry export 1\n[root key\\a]\n"x"=nonsense\n', real.json.version);
    assert.equal(bad.status, 400);
    assert.match(bad.json.error, /line 3/);
  });

  test('hostile requests are refused without harm', async () => {
    const v = (await s.get('/api/info')).json.version;
    const before = readFileSync(image);
    const cases = [
      // Text inputs may be four times the decoded-size limit, as for the tool.
      // The server answers from the stated length and closes without
      // reading the body, so a client still sending may see the
      // connection cut before it reads the 413: either is a refusal.
      ['a body past the text input limit', () => cutOr(s.post('/api/apply', 'mkkey x\n'.repeat(140000), v)), [413, 'cut']],
      ['a body of unstated length', () => s.post('/api/apply', 'mkkey x\n', v, {}, true), 411],
      ['malformed JSON', () => s.post('/api/import?format=json', '{"velreg": 1, "root": {', v), 400],
      ['JSON of the wrong shape', () => s.post('/api/import?format=json', '{"velreg": 1, "root": []}', v), 400],
      ['a NUL in a key', () => s.get('/api/ls?key=app%00x'), 400],
      ['a NUL in a script name', () => s.post('/api/apply', 'set app "a\\x00b" dword 1\n', v), 422],
      ['a climbing key path', () => s.get('/api/ls?key=..%2F..%2Fetc'), 404],
      ['a climbing file path', () => s.get('/..%2F..%2Fetc%2Fpasswd'), 404],
      ['a file beside the page', () => s.get('/../README.md'), 404],
      ['a long URL', () => s.get('/api/ls?key=' + 'a'.repeat(9000)), 414],
      ['an unknown edit', () => s.post('/api/apply', 'format c:\n', v), 422],
      ['a value past the limits', () => s.post('/api/apply', `set -c app long string "${'x'.repeat(70000)}"\n`, v), 413],
    ];
    for (const [what, send, status] of cases) {
      const r = await send();
      const allowed = Array.isArray(status) ? status : [status];
      assert.ok(allowed.includes(r.status), `${what}: ${r.status} ${r.body.slice(0, 200)}`);
    }
    assert.deepEqual(readFileSync(image), before);
    assert.equal((await s.get('/api/info')).status, 200, 'the server still answers');
  });
});

// A request whose connection the server may cut while the body is still
// going out: resolves to {status: 'cut'} then.
function cutOr(pending) {
  return pending.catch((e) => {
    if (e.code === 'EPIPE' || e.code === 'ECONNRESET') return { status: 'cut', body: e.code };
    throw e;
  });
}

// Sends `chunks` on a raw connection (a function is called every second
// for the next one) and says what came back and when the server ended it.
function rawConnection(port, first, next) {
  return new Promise((resolve) => {
    const start = Date.now();
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    let timer;
    const done = () => { clearInterval(timer); sock.destroy(); resolve({ got, ms: Date.now() - start }); };
    sock.on('connect', () => {
      sock.write(first);
      if (next) timer = setInterval(() => sock.write(next()), 1000);
    });
    sock.on('data', (d) => { got += d.toString('latin1'); });
    sock.on('end', done);
    sock.on('error', done);
    setTimeout(done, 30000);
  });
}

describe('velreg serve against slow and endless requests', { timeout: 60000 }, () => {
  test('a request head that trickles or never ends, a stated body past the limit, or many open pages leave the server answering', async () => {
    const tmp = tempDir();
    const image = makeImage(tmp.file('s.vreg'), 'set -c k v dword 1\n');
    const server = await serve(image, ['--writable']);
    try {
      const s = await session(server);
      const head = `POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nOrigin: http://127.0.0.1:${server.port}\r\n` +
        `Cookie: ${s.cookie}\r\nIf-Match: x\r\n`;
      const [trickle, endless, huge] = await Promise.all([
        rawConnection(server.port, head, () => 'X-More: 1\r\n'),
        rawConnection(server.port, 'GET /' + 'a'.repeat(16 << 20)),
        rawConnection(server.port, head + 'Content-Length: 99999999999999\r\n\r\nx'),
      ]);
      assert.ok(trickle.ms < 20000, `a trickled head held its connection for ${trickle.ms} ms`);
      assert.ok(endless.ms < 4000, `an endless request line held its connection for ${endless.ms} ms`);
      assert.match(huge.got, /^HTTP\/1\.1 413 /, 'a too large stated body is refused before it is read');
      // The server goes on answering, once per header.
      const r = await s.get('/api/info');
      assert.equal(r.status, 200);
      const refused = await request(server.port, { path: '/api/info', headers: { Host: 'evil.example' } });
      assert.equal(refused.headers['content-security-policy'], "default-src 'self'", 'one policy, not a list');
      const twice = await rawConnection(server.port,
        `GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nHost: evil.example\r\nCookie: ${s.cookie}\r\nConnection: close\r\n\r\n`);
      assert.match(twice.got, /^HTTP\/1\.1 403 /, 'two Host headers');

      // Event streams (one per open page) never take every thread: past
      // their bound one is refused and requests are still answered.
      const streams = [];
      const opened = (res) => res.statusCode;
      for (let i = 0; i < 12; i++) {
        streams.push(await new Promise((resolve, reject) => {
          const req = http.get({ host: '127.0.0.1', port: server.port, path: '/api/events',
            headers: { Cookie: s.cookie } }, (res) => resolve({ req, status: opened(res) }));
          req.on('error', reject);
        }));
      }
      try {
        const statuses = streams.map((x) => x.status);
        assert.ok(statuses.includes(200) && statuses.includes(503), statuses.join(' '));
        assert.equal((await s.get('/api/info')).status, 200, 'answered with many streams open');
      } finally {
        for (const x of streams) x.req.destroy();
      }
    } finally {
      await server.stop();
      tmp.remove();
    }
  });
});

describe('velreg serve, read-only and damaged', { timeout: 60000 }, () => {
  test('without --writable nothing is written; a damaged image answers its refusal', async () => {
    const tmp = tempDir();
    const image = makeImage(tmp.file('r.vreg'), 'set -c k v dword 1\n');
    const server = await serve(image);
    try {
      const s = await session(server);
      const v = (await s.get('/api/info')).json.version;
      assert.equal((await s.get('/api/info')).json.writable, false);
      assert.equal((await s.post('/api/apply', 'set k v dword 2\n', v)).status, 403);
      assert.equal((await s.post('/api/import?dry_run=1', '{"velreg":1,"root":{"name":"","values":[],"keys":[]}}', v)).status, 200);
      // Damage the image behind the server's back.
      const bytes = readFileSync(image);
      bytes[bytes.length - 3] ^= 0xff;
      writeFileSync(image, bytes);
      const info = await s.get('/api/info');
      let tool;
      try { velreg(['check', image, '--json']); } catch (e) { tool = JSON.parse(e.stdout); }
      assert.equal(info.json.ok, false);
      assert.equal(info.json.damaged_layer, tool.damaged_layer);
      assert.equal(info.json.detail, tool.detail);
      const ls = await s.get('/api/ls');
      assert.equal(ls.status, 422);
      assert.equal(ls.json.damaged, true);
    } finally {
      await server.stop();
      tmp.remove();
    }
  });
});

describe('velreg serve on an etcd store', { timeout: 90000, skip: !haveEtcd() && 'etcd-server is not installed' }, () => {
  test('reads, writes against the revision it read, and hears changes made with the tool', async () => {
    const tmp = tempDir();
    const etcd = await startEtcd(tmp.dir);
    let server;
    try {
      const store = etcd.prefix + '/web/app';
      velreg(['create', store]);
      velreg(['apply', store, '-'], 'set -c app count dword 42\n');
      server = await serve(store, ['--writable']);
      const s = await session(server);
      const info = await s.get('/api/info');
      assert.equal(info.json.ok, true, info.body);
      const v0 = info.json.version;
      const ok = await s.post('/api/apply', 'set app count dword 43\n', v0);
      assert.equal(ok.status, 200, ok.body);
      assert.match(velreg(['get', store, 'app', 'count']), /^43\n/);
      assert.equal((await s.post('/api/apply', 'set app count dword 44\n', v0)).status, 409);
      // A change made with the tool reaches the event stream with its difference.
      const host = { Host: `127.0.0.1:${server.port}`, Cookie: s.cookie };
      const heard = readEvents(server.port, host, '/api/events', (t) => t.includes('event: change'));
      await new Promise((r) => setTimeout(r, 300));
      velreg(['set', store, 'app', 'count', 'dword', '99']);
      const text = await heard;
      const change = JSON.parse(/data: (.*)\n/.exec(text)[1]);
      assert.deepEqual(change.differences.map((d) => [d.key, d.value, d.a.value, d.b.value]), [['app', 'count', 43, 99]]);
      assert.equal(change.version, (await s.get('/api/info')).json.version);
    } finally {
      if (server) await server.stop();
      await etcd.stop();
      tmp.remove();
    }
  });
});
