// The web editor in the system's Chromium: browsing and editing every value
// type, batches, conflicts between two pages, refused requests, a damaged
// image and changes made elsewhere. The screenshots of docs/web-editor.md
// are taken here from the real page.
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeImage, serve, tempDir, velreg } from './lib.mjs';

const SHOTS = process.env.VELREG_SCREENSHOTS || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../docs/images');
const WAIT = { timeout: 10000 };

async function openEditor(browser, server) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
  page.setDefaultTimeout(10000);
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="1"]');
  return page;
}
async function clickKey(page, name) {
  await page.waitForFunction((n) => [...document.querySelectorAll('#tree .node')].some((e) => e.textContent === n), WAIT, name);
  await page.evaluate((n) => [...document.querySelectorAll('#tree .node')].find((e) => e.textContent === n).click(), name);
  await page.waitForFunction((n) => document.getElementById('path').value.endsWith(n), WAIT, name);
}
async function setField(page, selector, value) {
  await page.$eval(selector, (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, value);
}
// Fills the new-value editor for one type and stages it.
async function stageNew(page, name, code, fill) {
  await page.click('#new-value');
  await setField(page, '#ed-name', name);
  await page.select('#ed-type', String(code));
  await fill();
  await page.click('#ed-stage');
  await page.waitForFunction(() => document.getElementById('editor').hidden, WAIT);
}
async function applyStaged(page) {
  await page.click('#apply');
  await page.waitForFunction(() => /applied|Nothing was written|Conflict/.test(document.getElementById('apply-result').textContent), WAIT);
  return page.$eval('#apply-result', (e) => e.textContent);
}
const rowValue = (page, name) => page.evaluate((n) => {
  const row = [...document.querySelectorAll('#values tbody tr')].find((r) => r.querySelector('.name').textContent === n);
  return row ? row.querySelector('.value').textContent : null;
}, name);

describe('velreg serve in the browser', { timeout: 180000 }, () => {
  let browser, tmp;
  before(async () => {
    browser = await launchBrowser();
    tmp = tempDir();
    mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => { await browser.close(); tmp.remove(); });

  test('every value type is browsed, edited and read back with the tool', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('types.vreg'), 'mkkey app\\display\nset -c app count dword 42\nset app name string "old"\n');
    const server = await serve(image, ['--writable']);
    try {
      const page = await openEditor(browser, server);
      await clickKey(page, 'app');
      assert.equal(await rowValue(page, 'count'), '42');

      const int = (text) => () => setField(page, '#ed-int-value', text);
      // An integer past its type's width is refused in the editor.
      await page.click('#new-value');
      await setField(page, '#ed-name', 'tiny');
      await page.select('#ed-type', '2');
      await setField(page, '#ed-int-value', '256');
      await page.click('#ed-stage');
      assert.match(await page.$eval('#ed-error', (e) => e.textContent), /outside byte \(0 to 255\)/);
      await page.click('#ed-cancel');

      await stageNew(page, 'b', 2, int('255'));
      await stageNew(page, 'w', 3, async () => {
        await setField(page, '#ed-int-value', '65535');
        await page.click('#ed-int-base');  // decimal to hex and back keeps the number
        assert.equal(await page.$eval('#ed-int-value', (e) => e.value), '0xffff');
      });
      await stageNew(page, 'q', 5, int('18446744073709551615'));
      await stageNew(page, 'flag', 6, () => page.click('#ed-bool-value'));
      await stageNew(page, 'c', 7, int('-5'));
      await stageNew(page, 'wc', 8, int('0x41'));
      await stageNew(page, 'text', 9, () => setField(page, '#ed-text-value', 'line1\\nline2\\t\\x01 "q" \\\\'));
      await stageNew(page, 'wide', 10, () => setField(page, '#ed-text-value', 'größe ✓'));
      await stageNew(page, 's', 17, int('-32768'));
      await stageNew(page, 'l', 18, int('-1'));
      await stageNew(page, 'll', 19, int('-9223372036854775808'));
      const upload = path.join(tmp.dir, 'blob.bin');
      writeFileSync(upload, Buffer.from([0, 1, 2, 0x41, 0xff]));
      await stageNew(page, 'blob', 48, async () => {
        await (await page.$('#ed-bytes-file')).uploadFile(upload);
        await page.waitForFunction(() => document.getElementById('ed-bytes-value').value === '00010241ff', WAIT);
        assert.match(await page.$eval('#ed-bytes-dump', (e) => e.textContent), /^00000000  00 01 02 41 ff\s+\.\.\.A\.$/);
        await page.screenshot({ path: path.join(SHOTS, 'value-editor.png') });
      });
      // Edit one value and retype another.
      await page.evaluate(() => [...document.querySelectorAll('#values tbody tr')].find((r) => r.querySelector('.name').textContent === 'count').querySelector('button').click());
      assert.equal(await page.$eval('#ed-int-value', (e) => e.value), '42');
      await setField(page, '#ed-int-value', '43');
      await page.click('#ed-stage');
      await page.evaluate(() => [...document.querySelectorAll('#values tbody tr')].find((r) => r.querySelector('.name').textContent === 'name').querySelector('button').click());
      await page.select('#ed-type', '4');
      await setField(page, '#ed-int-value', '7');
      await page.click('#ed-stage');

      assert.equal(await page.$$eval('#staged-list li', (l) => l.length), 14);
      assert.match(await applyStaged(page), /14 edits applied/);
      await page.waitForFunction(() => [...document.querySelectorAll('#values .name')].some((e) => e.textContent === 'blob'), WAIT);
      assert.equal(await rowValue(page, 'text'), 'line1\\nline2\\t\\x01 "q" \\\\');
      await page.screenshot({ path: path.join(SHOTS, 'key-view.png') });

      // Find with its options; a match opens its key.
      await setField(page, '#find-pattern', 'LINE1');
      await page.click('#find-case');
      await page.click('#find-texts');
      await page.click('#find-go');
      await page.waitForFunction(() => document.querySelector('#find-results li'), WAIT);
      assert.deepEqual(await page.$$eval('#find-results li', (l) => l.map((e) => e.textContent)), ['\\app: text  (text)']);
      // A typed path opens its key.
      await setField(page, '#path', 'app/display');
      await page.click('#go');
      await page.waitForFunction(() => document.getElementById('path').value === '\\app\\display', WAIT);
      assert.equal(await page.$eval('#empty-key', (e) => e.hidden), false);

      const back = Object.fromEntries(JSON.parse(velreg(['ls', image, 'app', '--json', '--qword-strings'])).values.map((v) => [v.name, [v.type_name, v.value]]));
      assert.deepEqual(back, {
        count: ['dword', 43], name: ['dword', 7], b: ['byte', 255], w: ['word', 65535],
        q: ['qword', '18446744073709551615'], flag: ['bool', true], c: ['char', -5], wc: ['wchar', 65],
        text: ['string', 'line1\nline2\t\x01 "q" \\'], wide: ['wstring', 'größe ✓'], s: ['short', -32768], l: ['long', -1],
        ll: ['longlong', '-9223372036854775808'], blob: ['binary', '00010241ff'],
      });
      await page.close();
    } finally {
      await server.stop();
    }
  });

  test('a batch failing in the middle writes nothing; key edits and delete show what they do', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('batch.vreg'), 'mkkey app\\inner\nset -c app v dword 1\nset app\\inner w dword 2\n');
    const server = await serve(image, ['--writable']);
    try {
      const page = await openEditor(browser, server);
      await clickKey(page, 'app');
      await page.click('#new-key');
      await setField(page, '#keyform-input', 'fresh');
      await page.click('#keyform-ok');
      await page.click('#move-key');  // into its own subtree: refused at line 2
      await setField(page, '#keyform-input', '\\app\\inner\\deeper');
      await page.click('#keyform-ok');
      await page.click('#delete-key');
      await page.waitForFunction(() => /^Delete/.test(document.getElementById('keyform-title').textContent), WAIT);
      assert.match(await page.$eval('#keyform-title', (e) => e.textContent), /Delete \\app: 2 keys and 2 values/);
      assert.match(await page.$eval('#keyform-detail', (e) => e.textContent), /\\app\\inner: w/);
      await page.click('#keyform-ok');
      const before = readFileSync(image);
      assert.match(await applyStaged(page), /Nothing was written: line 2: /);
      assert.deepEqual(await page.$$eval('#staged-list li', (l) => l.map((e) => e.className)), ['', 'failed', '']);
      assert.deepEqual(readFileSync(image), before);
      // An import is previewed first; a refused file names its line.
      await setField(page, '#import-text', 'velreg registry export 1\n[root key\\app]\n"x"=nonsense\n');
      await page.click('#import-preview');
      await page.waitForFunction(() => document.getElementById('import-result').textContent, WAIT);
      assert.match(await page.$eval('#import-result', (e) => e.textContent), /Refused: .*line 3.*line 3: "x"=nonsense/s);
      await setField(page, '#import-text', 'velreg registry export 1\n[root key]\n"x"=dword:00000005\n');
      await page.click('#import-preview');
      await page.waitForFunction(() => /would make/.test(document.getElementById('import-result').textContent), WAIT);
      assert.match(await page.$eval('#import-result .diff', (e) => e.textContent), /^\+ \\app: x = dword 5$/);
      assert.deepEqual(readFileSync(image), before);
      // Dropping the bad edit lets the rest through.
      await page.evaluate(() => document.querySelectorAll('#staged-list li')[1].querySelector('button').click());
      assert.match(await applyStaged(page), /2 edits applied/);
      assert.throws(() => velreg(['ls', image, 'app']), /not found/);
      await page.close();
    } finally {
      await server.stop();
    }
  });

  test('of two pages editing one value, the second gets the conflict and the differences', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('conflict.vreg'), 'set -c app count dword 42\n');
    const server = await serve(image, ['--writable']);
    try {
      const [a, b] = [await openEditor(browser, server), await openEditor(browser, server)];
      for (const [page, n] of [[a, '7'], [b, '8']]) {
        await page.bringToFront();
        await clickKey(page, 'app');
        await page.evaluate(() => document.querySelector('#values tbody tr button').click());
        await setField(page, '#ed-int-value', n);
        await page.click('#ed-stage');
      }
      await a.bringToFront();
      assert.match(await applyStaged(a), /1 edits applied/);
      await b.bringToFront();
      // The second page hears of the change and flags its staged edit.
      await b.waitForSelector('#staged-list li.flagged');
      const result = await applyStaged(b);
      assert.match(result, /Conflict: the image changed/);
      assert.match(await b.$eval('#apply-result .diff', (e) => e.textContent), /^~ \\app: count: dword 42 -> dword 7$/);
      await b.screenshot({ path: path.join(SHOTS, 'conflict.png') });
      assert.match(velreg(['get', image, 'app', 'count']), /^7\n/);
      // Staged again on the new version, the edit goes through.
      await b.evaluate(() => document.querySelector('#apply-result .conflict button').click());
      await b.waitForFunction(() => !document.querySelector('#apply-result .conflict'), WAIT);
      assert.match(await applyStaged(b), /1 edits applied/);
      assert.match(velreg(['get', image, 'app', 'count']), /^8\n/);
      await a.close();
      await b.close();
    } finally {
      await server.stop();
    }
  });

  test('without the token, through a foreign name or from a foreign page, nothing is reached', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('guard.vreg'), 'set -c app count dword 42\n');
    const server = await serve(image, ['--writable']);
    // A foreign page on another port of the same machine that tries a write.
    const evil = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<script>fetch('${server.base}/api/apply', {method: 'POST', mode: 'no-cors', credentials: 'include',
        headers: {'Content-Type': 'text/plain'}, body: 'set app count dword 666'}).finally(() => { document.title = 'sent'; });</script>`);
    });
    await new Promise((r) => evil.listen(0, '127.0.0.1', r));
    const mapped = await launchBrowser(['--host-resolver-rules=MAP rebound.test 127.0.0.1']);
    try {
      const ctx = await browser.createBrowserContext();
      const page = await ctx.newPage();
      const bare = await page.goto(server.base + '/');
      assert.equal(bare.status(), 403);
      assert.match(await page.evaluate(() => document.body.textContent), /open the URL the command printed/);
      assert.equal((await page.goto(server.base + '/api/info')).status(), 403);
      // With the session cookie in this browser, a foreign page's write is
      // still refused by its Origin.
      await page.goto(server.url);
      await page.waitForSelector('body[data-ready="1"]');
      await page.goto(`http://127.0.0.1:${evil.address().port}/`);
      await page.waitForFunction(() => document.title === 'sent', WAIT);
      assert.match(velreg(['get', image, 'app', 'count']), /^42\n/);
      // A name rebound to 127.0.0.1 does not reach the editor, token or not.
      const rp = await mapped.newPage();
      assert.equal((await rp.goto(`http://rebound.test:${server.port}/?token=${server.token}`)).status(), 403);
      await ctx.close();
    } finally {
      await mapped.close();
      evil.close();
      await server.stop();
    }
  });

  test('markup in names and values is shown as text and never runs', { timeout: 60000 }, async () => {
    const evil = '<img src=x onerror=window.ran=1>';
    const image = makeImage(tmp.file('markup.vreg'), `mkkey "${evil}"\nset -c app "${evil}" string "${evil}"\n`);
    const server = await serve(image);
    try {
      const page = await openEditor(browser, server);
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
      await page.waitForFunction((n) => [...document.querySelectorAll('#tree .node')].some((e) => e.textContent === n), WAIT, evil);
      await clickKey(page, 'app');
      await page.waitForFunction((n) => [...document.querySelectorAll('#values .name')].some((e) => e.textContent === n), WAIT, evil);
      assert.equal(await rowValue(page, evil), evil);
      assert.equal(await page.$$eval('img', (l) => l.length), 0, 'no element was made from a name or value');
      assert.equal(await page.evaluate(() => window.ran), undefined);
      assert.deepEqual(dialogs, []);
      await page.close();
    } finally {
      await server.stop();
    }
  });

  test('a damaged image opens as a banner with nothing to edit', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('damaged.vreg'), 'set -c app count dword 42\n');
    const bytes = readFileSync(image);
    bytes[bytes.length - 3] ^= 0xff;
    writeFileSync(image, bytes);
    let check;
    try { velreg(['check', image, '--json']); } catch (e) { check = JSON.parse(e.stdout); }
    const server = await serve(image, ['--writable']);
    try {
      const page = await openEditor(browser, server);
      const banner = await page.$eval('#banner', (e) => (e.hidden ? '' : e.textContent));
      assert.ok(banner.includes(check.damaged_layer) && banner.includes(check.detail), banner);
      assert.equal(await page.$eval('#main', (e) => e.hidden), true);
      await page.close();
    } finally {
      await server.stop();
    }
  });

  test('an edit made with the tool appears in an open page and flags a staged edit it touches', { timeout: 60000 }, async () => {
    const image = makeImage(tmp.file('live.vreg'), 'set -c app count dword 42\nset app other dword 1\n');
    const server = await serve(image, ['--writable']);
    try {
      const page = await openEditor(browser, server);
      await clickKey(page, 'app');
      await page.evaluate(() => [...document.querySelectorAll('#values tbody tr')].find((r) => r.querySelector('.name').textContent === 'other').querySelector('button').click());
      await setField(page, '#ed-int-value', '2');
      await page.click('#ed-stage');
      velreg(['set', image, 'app', 'count', 'dword', '99']);
      await page.waitForFunction(() => [...document.querySelectorAll('#values tbody tr')].some((r) => r.querySelector('.value').textContent === '99'), WAIT);
      assert.equal(await page.$$eval('#staged-list li.flagged', (l) => l.length), 0, 'an edit of another value is not flagged');
      velreg(['set', image, 'app', 'other', 'dword', '5']);
      await page.waitForSelector('#staged-list li.flagged');
      assert.match(await page.$eval('#notice', (e) => e.textContent), /changed elsewhere/);
      await page.close();
    } finally {
      await server.stop();
    }
  });
});
