/*
 * Supplies the HTML and the script of the page on which the native self-test calls the shell's
 * operations, both as text built into the program. The HTML loads the script, and the script sets
 * window.selftest, which the native side awaits once per phase and which answers with the lines to
 * print. Between phases native code moves the pointer, chooses menu items or restores the window,
 * and the next phase reports what the page saw of it. What one phase leaves for a later one stays
 * in the script's closure, so a reload loses it, and the phases must keep the order selftest.cpp
 * gives them.
 */
#include "editor/shell/selftest_page.hpp"

namespace tavik::shell {

// The script tag stands in the head without defer, so the script runs before the body is parsed:
// at load it may touch only window and document, and it must leave elements to the phases.
// selftest_operations therefore polls until readyState is 'complete' and window.selftest is a
// function before it asks for phase a. The bar is not what makes a press drag the window: the
// mousedown listener sits on document, so a press at (200, 40) counts whether or not the bar's box
// reaches that far down.
std::string_view selftest_html() {
  // The view points at a string literal, which lives for the whole run, so a caller may keep it
  // and has nothing to free. The raw literal ends at its closing delimiter, the word HTML between
  // a parenthesis and a quote, so the page's text must not hold that sequence; quotes inside the
  // markup need no escape.
  return R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>自测</title>
<script src="/selftest.js"></script></head>
<body><div id="bar">标题栏</div><p id="out"></p></body></html>
)HTML";
}

// The script needs window.__tavik when it loads: without it the first T.listen throws,
// window.selftest is never set, and the native side gives up with "op page not ready". The second
// argument of window.selftest is the home directory by default, but the server's URL for preview,
// a byte address for dropped and a resource id for big. A phase that throws, or a name missing
// from steps, adds a "failed" line after those already gathered, and the array is still returned,
// so the native side prints it and goes on. A new phase needs an entry in steps and a
// selftest_phase call.
std::string_view selftest_js() {
  return R"JS((() => {
const T = window.__tavik;
const inv = (op, args) => T.invoke('plugin:' + op, args);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(fn, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return true;
    await sleep(50);
  }
  return false;
}
async function refusal(cmd) {
  try { await T.invoke(cmd, {}); return 'allowed'; } catch (e) { return e; }
}
const drops = [];
for (const name of ['tavik://drag-enter', 'tavik://drag-over', 'tavik://drag-drop', 'tavik://drag-leave'])
  T.listen(name, (e) => drops.push([name.slice(13), e.payload]));
const menuEvents = [];
T.listen('tavik://menu-event', (e) => menuEvents.push(e.payload.id));
const state = { dragOnPress: true };
document.addEventListener('mousedown', (e) => {
  // the whole page is the title bar here
  if (e.button === 0 && state.dragOnPress) inv('window|start_dragging');
});

async function phaseA(r, home) {
  // application
  r('app.name', await inv('app|name'));
  r('app.version', await inv('app|version'));
  r('app.identifier', await inv('app|identifier'));
  r('app.shell_version', /^\d+\.\d+\.\d+$/.test(await inv('app|shell_version')));
  r('app.bundle_type', await inv('app|bundle_type'));
  r('app.multiple', await inv('app|supports_multiple_windows'));
  const al = await inv('app|register_listener', { event: 'x' });
  r('app.listener', typeof al === 'number' && (await inv('app|remove_listener', { event: 'x', id: al })) === null);
  // events
  const got = [];
  const off = T.listen('selftest-ping', (e) => got.push(e.payload));
  const lid = await inv('event|listen', { event: 'selftest-ping', target: { kind: 'Any' } });
  await inv('event|emit', { event: 'selftest-ping', payload: { n: 1, 'z\u2028': 'a\u2029' } });
  await inv('event|emit_to', { target: 'main', event: 'selftest-ping', payload: { n: 2 } });
  await waitFor(async () => got.length >= 2, 3000);
  r('event.got', got);
  await inv('event|unlisten', { event: 'selftest-ping', eventId: lid });
  off();
  // window: read
  r('window.all', await inv('window|get_all_windows'));
  await inv('window|set_title', { value: '自测 标题' });
  r('window.title', await inv('window|title'));
  r('window.decorated', await inv('window|is_decorated'));
  r('window.resizable', await inv('window|is_resizable'));
  r('window.visible', await inv('window|is_visible'));
  r('window.scale', await inv('window|scale_factor'));
  r('window.theme', ['light', 'dark'].includes(await inv('window|theme')));
  const mon = await inv('window|primary_monitor');
  r('window.primary', mon.size);
  r('window.current', (await inv('window|current_monitor')).size);
  r('window.monitors', (await inv('window|available_monitors')).length);
  r('window.at_point', (await inv('window|monitor_from_point', { x: 10, y: 10 })).position);
  r('window.no_point', await inv('window|monitor_from_point', { x: 99999, y: 10 }));
  const cur = await inv('window|cursor_position');
  r('window.cursor', typeof cur.x === 'number' && typeof cur.y === 'number');
  const size = await inv('window|inner_size');
  r('window.inner_size', size.width > 0 && size.height > 0);
  r('window.flags', [await inv('window|is_fullscreen'), await inv('window|is_always_on_top'),
                     await inv('window|is_enabled'), await inv('window|is_closable')]);
  // maximise and restore
  await inv('window|toggle_maximize');
  r('window.maximized', await waitFor(() => inv('window|is_maximized')));
  r('window.maximized_size', await waitFor(async () => (await inv('window|outer_size')).width >= 1200));
  await inv('window|internal_toggle_maximize');
  r('window.restored', await waitFor(async () => !(await inv('window|is_maximized'))));
  // web views
  r('webview.all', (await inv('webview|get_all_webviews')).map((w) => w.label));
  r('webview.position', await inv('webview|webview_position'));
  const ws = await inv('webview|webview_size');
  r('webview.size', ws.width > 0 && ws.height > 0);
  await inv('webview|internal_toggle_devtools');
  await inv('webview|internal_toggle_devtools');
  await inv('webview|create_webview_window', { options: { label: 'second', url: 'selftest.html', title: '第二', width: 400, height: 300 } });
  r('webview.created', (await inv('window|get_all_windows')).includes('second'));
  r('webview.second_title', await inv('window|title', { label: 'second' }));
  await inv('window|close', { label: 'second' });
  r('webview.closed', await waitFor(async () => !(await inv('window|get_all_windows')).includes('second')));
  // a page of the app is judged by its scheme and path, whatever its query holds
  await inv('webview|create_webview_window', { options: { label: 'third', url: 'selftest.html?next=http://x/', width: 300, height: 200 } });
  r('webview.query_page', (await inv('window|get_all_windows')).includes('third'));
  await inv('window|close', { label: 'third' });
  await waitFor(async () => !(await inv('window|get_all_windows')).includes('third'));
  try { await inv('webview|create_webview_window', { options: { label: 'fourth', url: 'https://example.com/?tavik://app/' } }); } catch (e) { r('webview.foreign', e); }
  try { await inv('webview|create_webview_window', { options: { label: '' } }); } catch (e) { r('webview.empty_label', e); }
  // calls that cannot be read still settle, as errors
  let deep = {};
  for (let i = 0; i < 200; ++i) deep = { d: deep };
  try { r('call.deep', await inv('app|name', deep)); } catch (e) { r('call.deep', e); }
  try { r('call.surrogate', await inv('app|name', { s: '\ud800' })); } catch (e) { r('call.surrogate', e.startsWith('调用读不出来：')); }
  // path
  r('path.home', await inv('path|resolve_directory', { directory: 'home' }) === home);
  r('path.app_config', await inv('path|resolve_directory', { directory: 'appConfig', path: 'a.json' }));
  r('path.join', await inv('path|join', { paths: ['a', 'b/../c', '/d'] }));
  r('path.normalize', await inv('path|normalize', { path: '/a//b/./c/../d/' }));
  r('path.resolve', await inv('path|resolve', { paths: ['/x', 'y', '../z'] }));
  r('path.dirname', await inv('path|dirname', { path: '/a/b/c.txt' }));
  r('path.extname', await inv('path|extname', { path: 'a/b.tar.gz' }));
  r('path.basename', await inv('path|basename', { path: '/a/b/c.txt', ext: '.txt' }));
  r('path.is_absolute', [await inv('path|is_absolute', { path: '/a' }), await inv('path|is_absolute', { path: 'a' })]);
  try { await inv('path|resolve_directory', { directory: 'nowhere' }); } catch (e) { r('path.unknown', e); }
  // image: from RGBA, read back through the one-time address
  const img = await inv('image|new', { rgba: [255, 0, 0, 255, 0, 0, 255, 128], width: 2, height: 1 });
  r('image.size', await inv('image|size', { rid: img }));
  const px = await inv('image|rgba', { rid: img });
  r('image.rgba', [px instanceof Uint8Array, Array.from(px)]);
  const file = await inv('image|from_path', { path: await inv('path|join', { paths: [home, 'pixel.png'] }) });
  r('image.file_size', await inv('image|size', { rid: file }));
  r('image.file_pixel', Array.from((await inv('image|rgba', { rid: file })).slice(0, 4)));
  const canvas = document.createElement('canvas');
  canvas.width = 4; canvas.height = 3;
  const g = canvas.getContext('2d');
  g.fillStyle = '#00ff00'; g.fillRect(0, 0, 4, 3);
  const png = atob(canvas.toDataURL('image/png').split(',')[1]);
  const enc = await inv('image|from_bytes', { bytes: Array.from(png, (ch) => ch.charCodeAt(0)) });
  r('image.bytes_size', await inv('image|size', { rid: enc }));
  r('image.bytes_pixel', Array.from((await inv('image|rgba', { rid: enc })).slice(0, 4)));
  try { await inv('image|from_bytes', { bytes: [1, 2, 3] }); } catch (e) { r('image.bad', e.startsWith('图片读不出来')); }
  await inv('resources|close', { rid: enc });
  try { await inv('image|size', { rid: enc }); } catch (e) { r('image.closed', e); }
  // menu on the window
  const [menu] = await inv('menu|new', { kind: 'Menu', options: { items: [
    { kind: 'Submenu', id: 'file', text: '文件', items: [
      { kind: 'MenuItem', id: 'open', text: '打开', accelerator: 'CmdOrCtrl+O' },
      { kind: 'Separator' },
      { kind: 'Check', id: 'grid', text: '网格', checked: true }] },
    { kind: 'MenuItem', id: 'help', text: '帮助' }] } });
  const items = await inv('menu|items', { rid: menu });
  r('menu.items', items.map((i) => i.id + ':' + i.kind));
  const [extra] = await inv('menu|new', { kind: 'MenuItem', options: { id: 'extra', text: '附加' } });
  await inv('menu|append', { rid: menu, items: [extra] });
  await inv('menu|set_text', { rid: extra, text: '附加项' });
  r('menu.text', await inv('menu|text', { rid: extra }));
  await inv('menu|set_enabled', { rid: extra, enabled: false });
  r('menu.enabled', await inv('menu|is_enabled', { rid: extra }));
  r('menu.get', (await inv('menu|get', { rid: menu, id: 'help' })).id);
  await inv('menu|set_as_window_menu', { rid: menu });
  state.menu = menu;
  state.tray_icon = img;
  return 'ok';
}

async function phaseB(r) {
  // the menu bar was checked natively; an item is chosen natively too
  r('menu.events', menuEvents);
  await inv('menu|remove_at', { rid: state.menu, position: 2 });
  r('menu.after_remove', (await inv('menu|items', { rid: state.menu })).map((i) => i.id));
  const [popup] = await inv('menu|create_default');
  r('menu.default', (await inv('menu|items', { rid: popup })).map((i) => i.id));
  await inv('resources|close', { rid: popup });
  await inv('resources|close', { rid: state.menu });
  // tray
  const [trayMenu] = await inv('menu|new', { kind: 'Menu', options: { items: [{ kind: 'MenuItem', id: 'tray-open', text: '打开' }] } });
  const [tray, trayId] = await inv('tray|new', { options: { id: 'selftest', tooltip: '自测托盘', menu: trayMenu, icon: state.tray_icon } });
  r('tray.new', trayId);
  r('tray.found', (await inv('tray|get_by_id', { id: 'selftest' })) === tray);
  await inv('tray|set_tooltip', { rid: tray, tooltip: '自测 2' });
  await inv('tray|set_title', { rid: tray, title: 'T' });
  await inv('tray|set_visible', { rid: tray, visible: false });
  await inv('tray|set_visible', { rid: tray, visible: true });
  await inv('tray|set_menu', { rid: tray, menu: null });
  await inv('tray|remove_by_id', { id: 'selftest' });
  r('tray.removed', await inv('tray|get_by_id', { id: 'selftest' }));
  // the link script: a new-window link does not navigate and is not opened
  const a = document.createElement('a');
  a.href = 'https://example.com/'; a.target = '_blank'; a.textContent = 'x';
  document.body.appendChild(a);
  const before = location.href;
  const notCancelled = a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  await sleep(200);
  r('link.cancelled', !notCancelled && location.href === before);
  r('link.open_refused', await refusal('plugin:shell|open'));
  // the refusal table
  const refused = ['plugin:shell|execute', 'plugin:shell|spawn', 'plugin:shell|kill', 'plugin:shell|stdin_write',
    'plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install', 'plugin:updater|download_and_install',
    'plugin:autostart|enable', 'plugin:autostart|disable', 'plugin:autostart|is_enabled',
    'plugin:app|app_hide', 'plugin:app|app_show', 'plugin:process|exit', 'plugin:process|restart',
    'plugin:app|default_window_icon', 'plugin:app|set_app_theme', 'plugin:window|create', 'plugin:window|destroy',
    'plugin:window|show', 'plugin:window|hide', 'plugin:window|maximize', 'plugin:window|unminimize',
    'plugin:window|set_position', 'plugin:window|set_size', 'plugin:window|set_fullscreen',
    'plugin:webview|create_webview', 'plugin:webview|print', 'plugin:webview|close',
    'plugin:dialog|message', 'plugin:dialog|ask', 'plugin:dialog|confirm', 'plugin:dialog|save'];
  const wrong = [];
  for (const cmd of refused) {
    const got = await refusal(cmd);
    if (got !== 'Command ' + cmd + ' not allowed by ACL') wrong.push(cmd + ': ' + got);
  }
  r('refused.count', refused.length);
  r('refused.wrong', wrong);
  // the dialog: answered by the native self-test
  r('dialog.open', await inv('dialog|open', { options: { title: '选一个', filters: [{ name: '文本', extensions: ['txt'] }] } }));
  r('dialog.multiple', await inv('dialog|open', { options: { multiple: true } }));
  r('dialog.cancel', await inv('dialog|open', { options: { directory: true } }));
  return 'ok';
}

async function popup(r) {
  r('menu.popup', await inv('menu|popup', { rid: state.menu, at: { x: 20, y: 30 } }));
  return 'ok';
}

async function minimise(r) {
  await inv('window|minimize');
  r('window.minimized', await waitFor(() => inv('window|is_minimized')));
  return 'ok';
}

async function afterRestore(r) {
  r('window.unminimized', await waitFor(async () => !(await inv('window|is_minimized'))));
  state.before = await inv('window|outer_position');
  return 'ok';
}

async function afterDrag(r) {
  let now = state.before;
  await waitFor(async () => { now = await inv('window|outer_position'); return now.x !== state.before.x; }, 3000);
  r('window.moved', [now.x - state.before.x, now.y - state.before.y]);
  r('drops', drops);
  drops.length = 0;
  return 'ok';
}

async function realDrop(r) {
  await waitFor(async () => drops.some((d) => d[0] === 'drop'), 3000);
  const kinds = drops.map((d) => d[0]).filter((k, i, all) => i === 0 || all[i - 1] !== k);
  r('real_drop.kinds', kinds);
  const drop = drops.find((d) => d[0] === 'drop');
  r('real_drop.paths', drop ? drop[1].paths : null);
  r('real_drop.page_saw_none', document.querySelectorAll('*').length > 0 && !window.__pageDrop);
  return 'ok';
}
window.addEventListener('drop', () => { window.__pageDrop = true; }, true);

async function noDrag(r) {
  state.dragOnPress = false;
  return 'ok';
}

async function released(r) {
  // the press was released before the call: no move
  try { r('window.drag_released', await inv('window|start_dragging')); } catch (e) { r('window.drag_released', e); }
  state.dragOnPress = true;
  return 'ok';
}

async function preview(r, url) {
  // the running preview server is let through the page's policy
  const violations = [];
  const seen = (e) => violations.push(e.violatedDirective);
  document.addEventListener('securitypolicyviolation', seen);
  try { await fetch(url + 'ping.txt', { mode: 'no-cors' }); r('preview.fetch', true); } catch (e) { r('preview.fetch', String(e)); }
  document.removeEventListener('securitypolicyviolation', seen);
  r('preview.violations', violations);
  return 'ok';
}

async function dropped(r, address) {
  // the address of an answer dropped for newer ones says why
  const res = await fetch(address);
  r('bytes.dropped', [res.status, await res.text()]);
  return 'ok';
}

// A window call made while a call that names a large file or carries a
// large message is handled: both timed (the call from `from()` when given),
// and which settled first. Of the call's time, the page's own part: until
// the bridge had made the call (posted it, or refused it itself).
async function during(r, name, start, from) {
  const settled = [];
  const settle = (p, what) => p.then((v) => ['ok', v], (e) => ['error', e]).then((v) => (settled.push(what), v));
  const t0 = performance.now();
  const call = settle(start(), 'call').then((v) => [v, performance.now() - (from ? from() : t0)]);
  const t1 = performance.now();
  const pageMs = t1 - (from ? from() : t0);
  const title = await settle(inv('window|title'), 'window');
  const windowMs = performance.now() - t1;
  const [[kind, value], callMs] = await call;
  r(name + '.answer', [kind, typeof value === 'string' ? value.replace(/^(调用的数据太大：)\d+/, '$1N') : value]);
  r(name + '.window', title[0]);
  r(name + '.first', settled[0]);
  r(name + '.ms', Math.round(callMs));
  r(name + '.page_ms', Math.round(pageMs));
  r(name + '.window_ms', Math.round(windowMs));
}

// The page's time for what the bridge does with a call's arguments before
// it posts them: write them as text and read each character of it once, as
// its size check does; what the page's own part of such a call costs on
// this machine now.
function ownPart(args) {
  const t0 = performance.now();
  const text = JSON.stringify({ id: 0, cmd: 'plugin:app|name', args });
  let wide = 0;
  for (let i = 0; i < text.length; ++i) if (text.charCodeAt(i) >= 0x80) ++wide;
  return performance.now() - t0 + wide;
}

async function big(r, id) {
  await during(r, 'big.resource', () => T.invoke('resource_bytes', { id }));
  // timed from the end of the page's own writing of the call's text (its
  // last member is written last)
  let written = 0;
  const last = { toJSON() { written = performance.now(); return null; } };
  await during(r, 'big.call', () => inv('app|name', { s: 'a'.repeat(30 << 20), z: last }), () => written);
  r('big.call.own_ms', Math.round(ownPart({ s: 'a'.repeat(30 << 20) })));
  return 'ok';
}

async function allowed(r) {
  await during(r, 'big.allowed', () => inv('app|name', { s: 'a'.repeat(8 << 20) }));
  // past the bridge script: the shell refuses it unread (the answer finds no
  // call of the page's), and carries on
  await during(r, 'big.posted', async () => window.webkit.messageHandlers.tavik.postMessage(
    JSON.stringify({ id: 1e9, cmd: 'plugin:app|name', args: { s: 'a'.repeat(30 << 20) } })));
  return 'ok';
}

window.selftest = async (phase, home) => {  // home: the phase's argument
  const lines = [];
  const r = (k, v) => lines.push(k + ' ' + JSON.stringify(v));
  try {
    const steps = { a: () => phaseA(r, home), b: () => phaseB(r), popup: () => popup(r), min: () => minimise(r),
                    restored: () => afterRestore(r), dragged: () => afterDrag(r),
                    realdrop: () => realDrop(r), nodrag: () => noDrag(r), released: () => released(r),
                    preview: () => preview(r, home), dropped: () => dropped(r, home), big: () => big(r, home),
                    allowed: () => allowed(r) };
    await steps[phase]();
  } catch (e) {
    lines.push('failed ' + JSON.stringify(String(e && e.message || e)));
  }
  return lines;
};
})();
)JS";
}

}  // namespace tavik::shell
