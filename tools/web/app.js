// velreg web editor. Everything the image holds reaches the page through
// textContent, never as markup. Edits are staged as lines of the `apply`
// script form and sent as one batch against the version they were made on.
'use strict';

const $ = (id) => document.getElementById(id);
const state = {
  version: null,      // the image version the page shows and stages against
  info: null,
  writable: false,
  path: [],           // the current key: a list of names (strings or {bytes_hex})
  values: [],
  types: [],
  expanded: new Set(['']),
  staged: [],         // {line, text, touches: [{key, name|null, subtree}]}
  conflict: null,
  editing: null,      // the value being edited, or null for a new one
  nav: 0,             // navigations begun: only the latest one lands
  writing: false,     // a write of this page is on its way
  held: [],           // changes heard meanwhile
};

// ---- names, paths and bytes ------------------------------------------------

const utf8 = new TextEncoder();
function hexToBytes(hex) {
  const clean = hex.replace(/[\s,]/g, '');
  if (!/^([0-9a-fA-F]{2})*$/.test(clean)) throw new Error('not hex digits: an even count of 0-9 a-f');
  const out = new Uint8Array(clean.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(clean.substr(i * 2, 2), 16);
  return out;
}
function bytesToHex(bytes) { return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(''); }
function nameBytes(n) { return typeof n === 'string' ? utf8.encode(n) : hexToBytes(n.bytes_hex); }

// Text with its control characters (and bytes that are not UTF-8) made
// visible: \n \r \t \\ and \xHH.
function escapeText(s) {
  let out = '';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (c < 0x20 || c === 0x7f || (c >= 0x80 && c <= 0x9f)) out += '\\x' + c.toString(16).padStart(2, '0');
    else out += ch;
  }
  return out;
}
function escapeBytes(bytes) {
  const dec = new TextDecoder('utf-8', { fatal: true });
  try { return escapeText(dec.decode(bytes)); } catch (e) { /* not UTF-8 */ }
  let out = '';
  for (const b of bytes) out += b >= 0x20 && b < 0x7f && b !== 0x5c ? String.fromCharCode(b) : b === 0x5c ? '\\\\' : '\\x' + b.toString(16).padStart(2, '0');
  return out;
}
function shownName(n) {
  if (typeof n === 'string') return n === '' ? '@' : escapeText(n);
  return escapeBytes(hexToBytes(n.bytes_hex));
}
// The escaped form back to bytes; throws on an unknown escape.
function unescapeText(s) {
  const parts = [];
  let plain = '';
  const flush = () => { if (plain) { parts.push(...utf8.encode(plain)); plain = ''; } };
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch !== '\\') { plain += ch; continue; }
    const e = s[++i];
    if (e === 'n') plain += '\n';
    else if (e === 'r') plain += '\r';
    else if (e === 't') plain += '\t';
    else if (e === '\\') plain += '\\';
    else if (e === '"') plain += '"';
    else if (e === 'x' && /^[0-9a-fA-F]{2}$/.test(s.substr(i + 1, 2))) { flush(); parts.push(parseInt(s.substr(i + 1, 2), 16)); i += 2; }
    else throw new Error('unknown escape \\' + (e === undefined ? '' : e) + ' (use \\n \\r \\t \\\\ or \\xHH)');
  }
  flush();
  return new Uint8Array(parts);
}
// One word of the apply script: every byte outside printable ASCII escaped,
// so the script itself is plain ASCII.
function word(bytes) {
  let out = '"';
  for (const b of bytes) {
    if (b === 0x22) out += '\\"';
    else if (b === 0x5c) out += '\\\\';
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += '\\x' + b.toString(16).padStart(2, '0');
  }
  return out + '"';
}
function pathBytes(path) {
  const parts = [];
  path.forEach((n, i) => { if (i) parts.push(0x5c); parts.push(...nameBytes(n)); });
  return new Uint8Array(parts);
}
function pathWord(path) { return word(pathBytes(path)); }
function pathText(path) { return '\\' + path.map(shownName).join('\\'); }
function pathKey(path) { return bytesToHex(pathBytes(path)); }
function urlBytes(bytes) { return Array.from(bytes, (b) => '%' + b.toString(16).padStart(2, '0')).join(''); }
function keyParam(path) { return 'key=' + urlBytes(pathBytes(path)); }
function parsePath(text) {
  return text.split(/[\\/]/).filter((s) => s !== '');
}
function diffKeyPath(k) { return typeof k === 'string' ? k : escapeBytes(hexToBytes(k.bytes_hex)); }

// ---- the server -------------------------------------------------------------

class ApiError extends Error {
  constructor(status, body) { super(body && body.error ? body.error : 'HTTP ' + status); this.status = status; this.body = body; }
}
async function api(path, options = {}) {
  const res = await fetch(path, { credentials: 'same-origin', ...options });
  const text = await res.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch (e) { body = { error: text }; }
  if (!res.ok) throw new ApiError(res.status, body);
  return body;
}
function post(path, body, version) {
  return api(path, { method: 'POST', body, headers: { 'If-Match': '"' + version + '"', 'Content-Type': 'text/plain' } });
}

// ---- values -----------------------------------------------------------------

function typeOf(code) { return state.types.find((t) => t.code === code); }
function valueBytes(v) {
  const t = typeOf(v.type);
  if (!t) return new Uint8Array();
  if (t.kind === 'bytes') return hexToBytes(v.value);
  if (t.kind === 'text') return typeof v.value === 'string' ? utf8.encode(v.value) : hexToBytes(v.value.bytes_hex);
  return new Uint8Array();
}
function shownValue(v) {
  const t = typeOf(v.type);
  if (v.value === undefined) return '';
  if (t && t.kind === 'bytes') return v.value;
  if (typeof v.value === 'string') return escapeText(v.value);
  if (typeof v.value === 'object') return v.value.bytes_hex !== undefined ? escapeBytes(hexToBytes(v.value.bytes_hex)) : 'utf16le:' + v.value.utf16le_hex;
  return String(v.value);
}
function intRange(t) {
  const bits = BigInt(t.width * 8);
  return t.kind === 'signed' ? [-(1n << (bits - 1n)), (1n << (bits - 1n)) - 1n] : [0n, (1n << bits) - 1n];
}
function hexDump(bytes) {
  const lines = [];
  for (let off = 0; off < bytes.length && lines.length < 4096; off += 16) {
    const row = bytes.slice(off, off + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(off.toString(16).padStart(8, '0') + '  ' + hex.padEnd(47) + '  ' + ascii);
  }
  return lines.join('\n') || '(empty)';
}

// ---- drawing ----------------------------------------------------------------

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function notice(text) { const n = $('notice'); n.textContent = text; n.hidden = !text; }

function drawStatus() {
  const i = state.info;
  $('st-store').textContent = 'store ' + i.store;
  $('st-size').textContent = i.image_bytes !== undefined ? i.image_bytes + ' bytes' : '';
  $('st-counts').textContent = i.keys !== undefined ? `${i.keys} keys, ${i.values} values, ${i.levels} levels` : '';
  $('st-mode').textContent = i.writable ? 'writable' : 'read-only';
  $('st-version').textContent = 'version ' + i.version;
}

async function drawTree() {
  const root = el('ul');
  const make = async (path, label, parentUl, hasKeys) => {
    const li = el('li');
    const key = pathKey(path);
    const open = state.expanded.has(key);
    const toggle = el('span', hasKeys ? (open ? '▾' : '▸') : '', 'toggle');
    const node = el('span', label, 'node');
    node.dataset.path = JSON.stringify(path);
    if (pathKey(path) === pathKey(state.path)) node.classList.add('selected');
    toggle.addEventListener('click', () => { if (open) state.expanded.delete(key); else state.expanded.add(key); drawTree(); });
    node.addEventListener('click', () => go(path));
    li.append(toggle, node);
    parentUl.append(li);
    if (hasKeys && open) {
      let listing;
      try { listing = await api('/api/tree?' + keyParam(path)); } catch (e) { return; }
      const ul = el('ul');
      li.append(ul);
      for (const k of listing.keys) await make([...path, k.name], shownName(k.name), ul, k.keys > 0);
    }
  };
  await make([], 'root key', root, true);
  $('tree').replaceChildren(root);
}

function stagedTouching(path, name) {
  const k = pathKey(path);
  return state.staged.some((s) => s.touches.some((t) => t.key === k && (t.name === null || t.name === name)));
}

function drawValues() {
  const body = $('values').tBodies[0];
  body.replaceChildren();
  for (const v of state.values) {
    const tr = el('tr');
    tr.dataset.name = JSON.stringify(v.name);
    const t = typeOf(v.type);
    tr.append(el('td', shownName(v.name), 'name'), el('td', v.type_name || String(v.type), 'type'),
      el('td', shownValue(v), 'value'), el('td', String(v.size), 'size'));
    const actions = el('td');
    if (state.writable && t) {
      const edit = el('button', 'Edit', 'edit-only');
      edit.type = 'button';
      edit.addEventListener('click', () => openEditor(v));
      const del = el('button', 'Delete', 'edit-only');
      del.type = 'button';
      del.addEventListener('click', () => stage(`rm ${pathWord(state.path)} ${word(nameBytes(v.name))}`,
        `delete value ${shownName(v.name)} in ${pathText(state.path)}`, [{ key: pathKey(state.path), name: hexName(v.name) }]));
      actions.append(edit, del);
    }
    tr.append(actions);
    if (stagedTouching(state.path, hexName(v.name))) tr.classList.add('staged');
    body.append(tr);
  }
  $('empty-key').hidden = state.values.length > 0;
}
function hexName(n) { return bytesToHex(nameBytes(n)); }

function drawStaged() {
  const list = $('staged-list');
  list.replaceChildren();
  state.staged.forEach((s, i) => {
    const li = el('li', s.text);
    if (s.flagged) { li.classList.add('flagged'); li.title = 'changed elsewhere since it was staged'; }
    if (s.failed) li.classList.add('failed');
    const drop = el('button', 'Drop');
    drop.type = 'button';
    drop.addEventListener('click', () => { state.staged.splice(i, 1); drawStaged(); drawValues(); });
    li.append(drop);
    list.append(li);
  });
  $('apply').disabled = $('discard').disabled = state.staged.length === 0;
}

function diffLines(diffs) {
  const mark = { removed: '-', added: '+', changed: '~' };
  const val = (v) => (v ? `${v.type_name} ${shownValue(v)}` : '');
  return diffs.map((d) => {
    let line = `${mark[d.change]} \\${diffKeyPath(d.key)}`;
    if (d.value === undefined) return line;
    line += ': ' + shownName(d.value);
    if (d.change === 'changed') return line + `: ${val(d.a)} -> ${val(d.b)}`;
    return line + ' = ' + val(d.change === 'added' ? d.b : d.a);
  });
}

// Marks the staged edits that a set of differences touches.
function flagStaged(diffs) {
  let any = false;
  for (const s of state.staged) {
    for (const d of diffs) {
      const k = bytesToHex(typeof d.key === 'string' ? utf8.encode(d.key) : hexToBytes(d.key.bytes_hex));
      const n = d.value === undefined ? null : bytesToHex(nameBytes(d.value));
      const hit = s.touches.some((t) => (t.key === k && (t.name === null || n === null || t.name === n)) ||
        (t.subtree && (k.startsWith(t.key + '5c') || t.key === '' || t.key.startsWith(k + '5c'))));
      if (hit) { s.flagged = true; any = true; }
    }
  }
  return any;
}

// ---- navigation -------------------------------------------------------------

async function go(path) {
  const nav = ++state.nav;
  try {
    const ls = await api('/api/ls?' + keyParam(path));
    if (nav !== state.nav) return true;  // a later navigation took over
    // A refresh of the same key leaves an open editor as it is.
    if (pathKey(path) !== pathKey(state.path)) { closeEditor(); $('keyform').hidden = true; }
    state.path = path;
    state.values = ls.values;
    $('path').value = pathText(path);
    drawValues();
    const tree = $('tree');
    for (const n of tree.querySelectorAll('.node')) n.classList.toggle('selected', n.dataset.path === JSON.stringify(path));
    for (let i = 0; i <= path.length - 1; i++) state.expanded.add(pathKey(path.slice(0, i)));
    $('export-link').href = exportHref();
    return true;
  } catch (e) {
    notice(e.message);
    return false;
  }
}
function exportHref() { return `/api/export?${keyParam(state.path)}&format=${$('export-format').value}`; }

async function refresh() {
  const info = await api('/api/info');
  state.info = info;
  state.writable = !!info.writable && info.ok;
  document.body.classList.toggle('ro', !state.writable);
  drawStatus();
  const banner = $('banner');
  if (!info.ok) {
    let text = 'This image is damaged and cannot be edited: ' + (info.damaged_layer || 'store');
    if (info.offset !== undefined) text += ' at byte ' + info.offset;
    text += ': ' + (info.detail || '');
    banner.textContent = text;
    banner.hidden = false;
    $('main').hidden = true;
    $('pathbar').hidden = true;
    state.version = info.version;
    return;
  }
  banner.hidden = true;
  $('main').hidden = false;
  $('pathbar').hidden = false;
  if (!state.staged.length || !state.version) state.version = info.version;
  await drawTree();
  if (!(await go(state.path))) await go([]);
}

// ---- staging ----------------------------------------------------------------

function stage(line, text, touches) {
  state.staged.push({ line, text, touches, flagged: false, failed: false });
  drawStaged();
  drawValues();
}

function keyForm(title, initial, detail, onOk) {
  $('keyform-title').textContent = title;
  $('keyform-input').value = initial;
  $('keyform-input').hidden = initial === null;
  $('keyform-detail').textContent = detail || '';
  $('keyform').hidden = false;
  $('keyform').onsubmit = (ev) => {
    ev.preventDefault();
    const v = $('keyform-input').value;
    if (initial !== null && !v) return;
    onOk(v);
    $('keyform').hidden = true;
  };
  if (initial !== null) $('keyform-input').focus();
}

function keyTouch(path, subtree = true) { return { key: pathKey(path), name: null, subtree }; }

function setupKeyTools() {
  $('keyform-cancel').addEventListener('click', () => { $('keyform').hidden = true; });
  $('new-key').addEventListener('click', () => keyForm(`New key in ${pathText(state.path)}`, '', '', (name) => {
    const p = [...state.path, name];
    stage(`mkkey ${pathWord(p)}`, `new key ${pathText(p)}`, [keyTouch(p)]);
  }));
  $('rename-key').addEventListener('click', () => {
    if (!state.path.length) return notice('the root key cannot be renamed');
    const last = state.path[state.path.length - 1];
    keyForm(`Rename ${pathText(state.path)} to`, typeof last === 'string' ? last : '', '', (name) => {
      const to = [...state.path.slice(0, -1), name];
      stage(`mv ${pathWord(state.path)} ${pathWord(to)}`, `rename ${pathText(state.path)} to ${pathText(to)}`, [keyTouch(state.path), keyTouch(to)]);
    });
  });
  $('move-key').addEventListener('click', () => {
    if (!state.path.length) return notice('the root key cannot be moved');
    keyForm(`Move ${pathText(state.path)} to (a full path)`, pathText(state.path), '', (text) => {
      const to = parsePath(text);
      stage(`mv ${pathWord(state.path)} ${pathWord(to)}`, `move ${pathText(state.path)} to ${pathText(to)}`, [keyTouch(state.path), keyTouch(to)]);
    });
  });
  $('copy-key').addEventListener('click', () => keyForm(`Copy the contents of ${pathText(state.path)} into (a full path)`, pathText(state.path) + ' copy', '', (text) => {
    const to = parsePath(text);
    stage(`copy ${pathWord(state.path)} ${pathWord(to)}`, `copy ${pathText(state.path)} into ${pathText(to)}`, [keyTouch(state.path), keyTouch(to)]);
  }));
  $('delete-key').addEventListener('click', async () => {
    // What the delete removes, from the key's own export.
    let doc;
    try { doc = await api(`/api/export?${keyParam(state.path)}&format=json`); } catch (e) { return notice(e.message); }
    const lines = [];
    let keys = 0, values = 0;
    const stack = [[doc.root, pathText(state.path)]];
    while (stack.length) {
      const [k, p] = stack.pop();
      keys++;
      if (lines.length < 200) lines.push(p);
      for (const v of k.values) { values++; if (lines.length < 200) lines.push(`${p}: ${shownName(v.name)}`); }
      for (let i = k.keys.length - 1; i >= 0; i--) stack.push([k.keys[i], `${p}\\${shownName(k.keys[i].name)}`]);
    }
    if (lines.length >= 200) lines.push('…');
    const what = state.path.length ? `Delete ${pathText(state.path)}: ${keys} keys and ${values} values` : `Empty the root key: ${keys - 1} keys and ${values} values`;
    keyForm(what, null, lines.join('\n'), () => {
      stage(`rm ${state.path.length ? '' : '--all '}${pathWord(state.path)}`, `delete key ${pathText(state.path)} (${keys} keys, ${values} values)`, [keyTouch(state.path)]);
    });
  });
}

// ---- the value editor -------------------------------------------------------

let intHex = false;
function editorKind() { const t = typeOf(Number($('ed-type').value)); return t; }
function showKind() {
  const t = editorKind();
  for (const k of ['int', 'bool', 'text', 'bytes']) $('ed-' + k).hidden = true;
  if (!t) return;
  const k = t.kind === 'unsigned' || t.kind === 'signed' ? 'int' : t.kind === 'wide_text' ? 'text' : t.kind;
  $('ed-' + k).hidden = false;
  if (k === 'int') {
    const [lo, hi] = intRange(t);
    $('ed-int-range').textContent = `${t.name}: ${lo} to ${hi}`;
  }
  if (k === 'bytes') updateDump();
}
function readInt() {
  const text = $('ed-int-value').value.trim();
  const t = editorKind();
  if (!/^-?(0x[0-9a-fA-F]+|[0-9]+)$/.test(text)) throw new Error('not a number: decimal digits, or 0x and hex digits');
  const neg = text.startsWith('-');
  let n = BigInt(neg ? text.slice(1) : text);
  if (neg) n = -n;
  const [lo, hi] = intRange(t);
  if (n < lo || n > hi) throw new Error(`${text} is outside ${t.name} (${lo} to ${hi})`);
  return n;
}
function showInt(n) {
  $('ed-int-value').value = intHex ? (n < 0n ? '-0x' + (-n).toString(16) : '0x' + n.toString(16)) : n.toString();
  $('ed-int-base').textContent = intHex ? 'decimal' : 'hex';
}
function updateDump() {
  try { $('ed-bytes-dump').textContent = hexDump(hexToBytes($('ed-bytes-value').value)); $('ed-error').textContent = ''; }
  catch (e) { $('ed-error').textContent = e.message; }
}

function openEditor(v) {
  state.editing = v;
  $('keyform').hidden = true;
  $('editor-title').textContent = v ? `Edit ${shownName(v.name)} in ${pathText(state.path)}` : `New value in ${pathText(state.path)}`;
  $('ed-name').value = v ? shownName(v.name) : '';
  $('ed-name').disabled = !!v;
  const sel = $('ed-type');
  sel.replaceChildren(...state.types.map((t) => { const o = el('option', t.name); o.value = String(t.code); return o; }));
  sel.value = String(v ? v.type : 4);
  $('ed-error').textContent = '';
  intHex = false;
  const t = editorKind();
  $('ed-int-value').value = '0';
  $('ed-bool-value').checked = false;
  $('ed-text-value').value = '';
  $('ed-bytes-value').value = '';
  $('ed-bytes-download').hidden = true;
  if (v) {
    if (t.kind === 'unsigned' || t.kind === 'signed') showInt(BigInt(v.value));
    else if (t.kind === 'bool') $('ed-bool-value').checked = v.value === true || (typeof v.value === 'number' && v.value !== 0);
    else if (t.kind === 'text' || t.kind === 'wide_text') $('ed-text-value').value = typeof v.value === 'string' ? escapeText(v.value) : shownValue(v);
    else if (t.kind === 'bytes') {
      $('ed-bytes-value').value = v.value;
      const a = $('ed-bytes-download');
      a.href = `/api/raw?${keyParam(state.path)}&name=${urlBytes(nameBytes(v.name))}`;
      a.hidden = false;
    }
  }
  showKind();
  $('editor').hidden = false;
}
function closeEditor() { $('editor').hidden = true; state.editing = null; }

// The script's VALUE word for the editor's contents; throws what is wrong.
function editorValueWord() {
  const t = editorKind();
  switch (t.kind) {
    case 'unsigned': case 'signed': return readInt().toString();
    case 'bool': return $('ed-bool-value').checked ? 'true' : 'false';
    case 'text': case 'wide_text': {
      const bytes = unescapeText($('ed-text-value').value);
      if (t.kind === 'text' && bytes.length > state.limits.text_bytes) throw new Error(`a text of ${bytes.length} bytes; an image holds at most ${state.limits.text_bytes}`);
      if (t.kind === 'wide_text') {
        let s;
        try { s = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (e) { throw new Error('a wide text must be UTF-8 text'); }
        if (s.length > state.limits.wide_text_units) throw new Error(`a wide text of ${s.length} units; an image holds at most ${state.limits.wide_text_units}`);
      }
      return word(bytes);
    }
    case 'bytes': {
      const bytes = hexToBytes($('ed-bytes-value').value);
      if (bytes.length > state.limits.block_bytes) throw new Error(`a block of ${bytes.length} bytes; an image holds at most ${state.limits.block_bytes}`);
      return bytes.length ? bytesToHex(bytes) : '""';
    }
  }
  throw new Error('this type cannot be written');
}

function setupEditor() {
  $('ed-type').addEventListener('change', showKind);
  $('ed-int-base').addEventListener('click', () => {
    try { const n = readInt(); intHex = !intHex; showInt(n); $('ed-error').textContent = ''; } catch (e) { $('ed-error').textContent = e.message; }
  });
  $('ed-bytes-value').addEventListener('input', updateDump);
  $('ed-bytes-file').addEventListener('change', async () => {
    const f = $('ed-bytes-file').files[0];
    if (!f) return;
    if (f.size > state.limits.block_bytes) { $('ed-error').textContent = `${f.name}: ${f.size} bytes; a block holds at most ${state.limits.block_bytes}`; return; }
    $('ed-bytes-value').value = bytesToHex(new Uint8Array(await f.arrayBuffer()));
    updateDump();
  });
  $('ed-cancel').addEventListener('click', closeEditor);
  $('editor').addEventListener('submit', (ev) => {
    ev.preventDefault();
    try {
      const v = state.editing;
      const nameB = v ? nameBytes(v.name) : unescapeText($('ed-name').value);
      if (!v && state.values.some((x) => hexName(x.name) === bytesToHex(nameB))) throw new Error('a value of that name exists: edit it instead');
      const t = editorKind();
      const retype = v && v.type !== t.code;
      const value = editorValueWord();
      const shown = escapeBytes(nameB) || '@';
      const line = `set ${v ? '' : '-c '}${retype ? '--retype ' : ''}${pathWord(state.path)} ${word(nameB)} ${t.name} ${value}`;
      const readable = t.kind === 'text' || t.kind === 'wide_text' ? $('ed-text-value').value : value;
      const what = `${v ? (retype ? 'retype' : 'set') : 'new'} ${pathText(state.path)}: ${shown} = ${t.name} ${readable}`;
      stage(line, what, [{ key: pathKey(state.path), name: bytesToHex(nameB) }]);
      closeEditor();
    } catch (e) {
      $('ed-error').textContent = e.message;
    }
  });
  $('new-value').addEventListener('click', () => openEditor(null));
}

// ---- apply, conflicts and live changes --------------------------------------

function showConflict(into, e) {
  const box = el('div', undefined, 'conflict');
  box.append(el('h3', 'Conflict: the image changed since this page read it'), el('p', e.message));
  const diffs = e.body && Array.isArray(e.body.differences) ? e.body.differences : null;
  if (diffs) {
    box.append(el('p', 'Changed elsewhere:'), el('pre', diffLines(diffs).join('\n') || '(no differences in the tree)', 'diff'));
    flagStaged(diffs);
  }
  const again = el('button', 'Keep my edits and stage them on the new version');
  again.type = 'button';
  again.addEventListener('click', async () => {
    state.version = e.body.version;
    for (const s of state.staged) s.flagged = false;
    into.replaceChildren();
    drawStaged();
    await refresh();
  });
  box.append(again);
  into.replaceChildren(box);
  drawStaged();
}

async function applyStaged() {
  const out = $('apply-result');
  out.replaceChildren();
  for (const s of state.staged) s.failed = false;
  try {
    const r = await writing(() => post('/api/apply', state.staged.map((s) => s.line).join('\n') + '\n', state.version));
    state.staged = [];
    state.version = r.version;
    out.append(el('p', `${r.applied} edits applied.`), el('pre', diffLines(r.differences).join('\n'), 'diff'));
    drawStaged();
    await refresh();
  } catch (e) {
    if (e.status === 409) return showConflict(out, e);
    const m = /^line (\d+): /.exec(e.message);
    if (m && state.staged[Number(m[1]) - 1]) state.staged[Number(m[1]) - 1].failed = true;
    out.append(el('p', 'Nothing was written: ' + e.message, 'error'));
    drawStaged();
  }
}

function follow() {
  const events = new EventSource('/api/events?since=' + encodeURIComponent(state.version));
  events.addEventListener('change', (ev) => onChange(JSON.parse(ev.data)));
  events.addEventListener('open', () => { if (state.info) refresh(); });
  // A refused stream (too many pages open) is not retried by the browser.
  events.addEventListener('error', () => {
    if (events.readyState === EventSource.CLOSED) notice('Changes made elsewhere are not shown live here (too many pages open?); reload to try again.');
  });
}

// A write of this page is heard as a change too, possibly before its own
// answer: changes are held while a write is on its way.
async function writing(send) {
  state.writing = true;
  try { return await send(); } finally {
    state.writing = false;
    // After the caller has taken the answer's version.
    setTimeout(async () => { for (const change of state.held.splice(0)) await onChange(change); }, 0);
  }
}

async function onChange(change) {
  if (state.writing) { state.held.push(change); return; }
  if (change.version === state.version) return;
  const diffs = Array.isArray(change.differences) ? change.differences : [];
  const touched = state.staged.length && flagStaged(diffs);
  if (state.staged.length) {
    notice(`The image changed elsewhere (now version ${change.version}).` +
      (touched ? ' Flagged staged edits touch that change; applying them will show the conflict.' : ''));
    drawStaged();
  } else {
    notice(`The image changed elsewhere:\n${diffLines(diffs).join('\n')}`);
    state.version = change.version;
  }
  await refresh();
}

// ---- find, export, import ---------------------------------------------------

function setupFind() {
  $('find-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const q = new URLSearchParams({ pattern: $('find-pattern').value });
    for (const [id, p] of [['find-glob', 'glob'], ['find-case', 'ignore_case'], ['find-keys', 'keys'], ['find-names', 'names'], ['find-texts', 'texts']])
      if ($(id).checked) q.set(p, '1');
    const list = $('find-results');
    list.replaceChildren();
    try {
      const r = await api('/api/find?' + q.toString() + ($('find-below').checked ? '&' + keyParam(state.path) : ''));
      if (!r.matches.length) list.append(el('li', 'no match'));
      for (const m of r.matches) {
        const path = parsePathJson(m.key);
        const li = el('li', m.value === undefined ? pathText(path) : `${pathText(path)}: ${shownName(m.value)}  (${m.matched})`);
        li.addEventListener('click', () => go(path));
        list.append(li);
      }
    } catch (e) { list.append(el('li', e.message, 'error')); }
  });
}
function parsePathJson(k) {
  if (typeof k === 'string') return k === '' ? [] : k.split('\\');
  return [k]; // a path that is not UTF-8 stays one name
}

function importQuery(dry) {
  const q = [keyParam(state.path).replace(/^key=/, 'at='), 'format=' + $('import-format').value];
  if ($('import-replace').checked) q.push('replace=1');
  if ($('import-strip').checked) q.push('strip_hive=1');
  if (dry) q.push('dry_run=1');
  return '/api/import?' + q.join('&');
}
function importBody() { return state.importBytes || $('import-text').value; }
function showRefusal(out, e) {
  out.append(el('p', 'Refused: ' + e.message, 'error'));
  const m = /line (\d+)/.exec(e.message);
  if (m && !state.importBytes) {
    const line = $('import-text').value.split(/\r?\n/)[Number(m[1]) - 1];
    if (line !== undefined) out.append(el('pre', `line ${m[1]}: ${escapeText(line)}`, 'diff'));
  }
}
function setupTransfer() {
  $('export-format').addEventListener('change', () => { $('export-link').href = exportHref(); });
  $('import-text').addEventListener('input', () => { state.importBytes = null; $('import-go').disabled = true; });
  $('import-file').addEventListener('change', async () => {
    const f = $('import-file').files[0];
    if (!f) return;
    state.importBytes = new Uint8Array(await f.arrayBuffer());
    $('import-text').value = '';
    $('import-text').placeholder = `${f.name} (${f.size} bytes)`;
    $('import-go').disabled = true;
  });
  $('import-preview').addEventListener('click', async () => {
    const out = $('import-result');
    out.replaceChildren();
    try {
      const r = await post(importQuery(true), importBody(), state.version);
      out.append(el('p', `The import would make ${r.differences.length} changes:`), el('pre', diffLines(r.differences).join('\n'), 'diff'));
      $('import-go').disabled = !state.writable;
    } catch (e) {
      if (e.status === 409) return showConflict(out, e);
      showRefusal(out, e);
    }
  });
  $('import-go').addEventListener('click', async () => {
    const out = $('import-result');
    out.replaceChildren();
    try {
      const r = await writing(() => post(importQuery(false), importBody(), state.version));
      state.version = r.version;
      out.append(el('p', `Imported: ${r.differences.length} changes.`));
      $('import-go').disabled = true;
      await refresh();
    } catch (e) {
      if (e.status === 409) return showConflict(out, e);
      showRefusal(out, e);
    }
  });
}

// ---- start ------------------------------------------------------------------

async function start() {
  const types = await api('/api/types');
  state.types = types.types;
  state.limits = types.limits;
  $('pathbar').addEventListener('submit', (ev) => { ev.preventDefault(); go(parsePath($('path').value)); });
  $('apply').addEventListener('click', applyStaged);
  $('discard').addEventListener('click', () => { state.staged = []; $('apply-result').replaceChildren(); drawStaged(); drawValues(); notice(''); });
  setupKeyTools();
  setupEditor();
  setupFind();
  setupTransfer();
  await refresh();
  drawStaged();
  follow();
  document.body.dataset.ready = '1';
}
start().catch((e) => { notice('The editor could not start: ' + e.message); });
