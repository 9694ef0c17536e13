import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStage, defineScene, definePrefab } from '../src/index.js';

const scene = defineScene({
  id: 'main',
  design: { width: 1920, height: 1080 },
  layers: [
    { id: 'bg', objects: [{ id: 'bg.fill', type: 'rect', x: 0, y: 0, w: 1920, h: 1080, color: '#071320' }] },
    { id: 'play', objects: [
      { id: 'pad', type: 'rect', x: 440, y: 500, w: 400, h: 28, radius: 14 },
      { id: 'ball', type: 'sprite', x: 608, y: 300, w: 64, h: 64 },
    ] },
  ],
});

test('a loaded scene lists its objects back layer first, as copies', () => {
  const stage = createStage({ bridge: 'mock' });
  stage.scene.load(scene);
  assert.deepEqual(stage.scene.all().map((o) => o.id), ['bg.fill', 'pad', 'ball']);
  stage.scene.get('ball').y = 10;
  assert.equal(scene.layers[1].objects[1].y, 300);
  stage.scene.load(scene);
  assert.equal(stage.scene.get('ball').y, 300);
});

test('a scene with a repeated object id is refused', () => {
  assert.throws(() => defineScene({ id: 's', design: { width: 1, height: 1 }, layers: [
    { id: 'a', objects: [{ id: 'x', type: 'rect', x: 0, y: 0 }] },
    { id: 'b', objects: [{ id: 'x', type: 'rect', x: 0, y: 0 }] },
  ] }), /duplicate object id x/);
});

test('prefab instances take bound values, defaults, and their position', () => {
  const hero = definePrefab({
    id: 'hero', name: '人物', kind: '人物',
    params: {
      color: { type: 'color', default: '#22d3ee' },
      width: { type: 'number', default: 90 },
      label: { type: 'string', default: '人物' },
    },
    objects: [
      { id: 'body', type: 'rect', x: 0, y: 40, w: 90, h: 120, bind: { color: 'color', w: 'width' } },
      { id: 'name', type: 'text', x: 0, y: 170, text: '', bind: { text: 'label' } },
    ],
  });
  const [body, name] = hero.instantiate('h1', { width: 120, label: 7 }, { x: 100, y: 200 });
  assert.deepEqual(body, { id: 'h1.body', type: 'rect', x: 100, y: 240, w: 120, h: 120, color: '#22d3ee' });
  // a value of the wrong type falls back to the default
  assert.equal(name.text, '人物');
  assert.equal(name.id, 'h1.name');
  assert.equal('bind' in body, false);
});

test('a prefab binding to an unknown parameter is refused', () => {
  assert.throws(() => definePrefab({ id: 'p', name: 'p', params: {},
    objects: [{ id: 'o', type: 'rect', x: 0, y: 0, bind: { color: 'tint' } }] }), /unknown parameter tint/);
});

test('inputs switched off are dropped; the rest reach every handler until it is removed', () => {
  const stage = createStage({ bridge: 'mock', inputs: { 'pad.in1': false, 'io.2.in3': false } });
  const got = [];
  const off = stage.input.on((e) => got.push(e.channel + ':' + (e.module ?? '-')));
  stage.input.inject({ device: 'pad', channel: 'in1' });
  stage.input.inject({ device: 'pad', channel: 'in2' });
  stage.input.inject({ device: 'io', module: 2, channel: 'in3' });
  stage.input.inject({ device: 'io', module: 1, channel: 'in3' });
  off();
  stage.input.inject({ device: 'pad', channel: 'in2' });
  assert.deepEqual(got, ['in2:-', 'in3:1']);
});

test('the mock bridge keeps output and view reports', () => {
  const stage = createStage({ bridge: 'mock' });
  stage.output.send({ device: 'io', channel: 'out1', value: 1 });
  stage.views.report({ scene: 'main' });
  assert.deepEqual(stage.output.sent, [{ device: 'io', channel: 'out1', value: 1 }]);
  assert.deepEqual(stage.views.reported, [{ scene: 'main' }]);
});

test('an unknown bridge is refused', () => {
  assert.throws(() => createStage({ bridge: 'serial' }), /unknown bridge serial/);
});

test('the http bridge speaks the preview server routes', async (t) => {
  const posts = [];
  const sources = [];
  t.mock.method(globalThis, 'fetch', async (url, init) => {
    posts.push([url, JSON.parse(init.body)]);
    return new Response(null, { status: 204 });
  });
  class FakeSource {
    constructor(url) { this.url = url; this.listeners = {}; this.closed = false; sources.push(this); }
    addEventListener(type, fn) { (this.listeners[type] ??= []).push(fn); }
    emit(type, data) { for (const fn of this.listeners[type] ?? []) fn({ data }); }
    close() { this.closed = true; }
  }
  const saved = globalThis.EventSource;
  globalThis.EventSource = FakeSource;
  t.after(() => { globalThis.EventSource = saved; });

  const stage = createStage({ bridge: 'http', base: 'http://127.0.0.1:4000/', inputs: { 'pad.off': false } });
  const got = [];
  stage.input.on((e) => got.push(e));
  stage.start();
  assert.equal(sources.length, 1);
  assert.equal(sources[0].url, 'http://127.0.0.1:4000/api/events');

  const src = sources[0];
  src.emit('ready', JSON.stringify({ inputs: { 'pad.in1': { available: true, capability: 'edge', name: '1' } } }));
  assert.deepEqual(Object.keys(stage.input.available), ['pad.in1']);
  src.emit('input', JSON.stringify({ device: 'pad', channel: 'in1', t: 5 }));
  src.emit('input', JSON.stringify({ device: 'pad', channel: 'off' }));
  src.emit('input', 'not json');
  src.emit('input', '[1]');
  assert.deepEqual(got, [{ device: 'pad', channel: 'in1', t: 5 }]);

  stage.input.inject({ kind: 'tap' });
  stage.input.inject({ device: 'pad', channel: 'in2' });
  stage.output.send({ device: 'io', channel: 'out1', value: 1 });
  stage.views.report({ scene: 'main' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(posts, [
    ['http://127.0.0.1:4000/api/input', { kind: 'tap' }],
    ['http://127.0.0.1:4000/api/device/input', { device: 'pad', channel: 'in2' }],
    ['http://127.0.0.1:4000/api/output', { device: 'io', channel: 'out1', value: 1 }],
    ['http://127.0.0.1:4000/api/view', { scene: 'main' }],
  ]);
  // injected input reaches the page only through the event stream
  assert.equal(got.length, 1);
  stage.stop();
  assert.equal(src.closed, true);
});

test('local and pointer bridges hear injected events and pointer presses while running', (t) => {
  const win = new EventTarget();
  globalThis.window = win;
  t.after(() => { delete globalThis.window; });
  const pad = new EventTarget();
  const local = createStage({ bridge: 'local' });
  const pointer = createStage({ bridge: 'pointer', pointerTarget: pad });
  const heard = { local: [], pointer: [] };
  local.input.on((e) => heard.local.push(e.channel));
  pointer.input.on((e) => heard.pointer.push(e.channel));
  win.dispatchEvent(new CustomEvent('qvx:inject', { detail: { device: 'pad', channel: 'early' } }));
  local.start();
  pointer.start();
  win.dispatchEvent(new CustomEvent('qvx:inject', { detail: { device: 'pad', channel: 'in1' } }));
  pad.dispatchEvent(new Event('pointerdown'));
  local.stop();
  pointer.stop();
  win.dispatchEvent(new CustomEvent('qvx:inject', { detail: { device: 'pad', channel: 'late' } }));
  pad.dispatchEvent(new Event('pointerdown'));
  assert.deepEqual(heard.local, ['in1']);
  assert.deepEqual(heard.pointer, ['in1', 'press']);
});

test('the loop runs every frame handler with a bounded step until stopped', async () => {
  const stage = createStage({ bridge: 'mock' });
  const steps = [];
  stage.loop((dt, elapsed) => steps.push([dt, elapsed]));
  stage.start();
  assert.equal(stage.running, true);
  await new Promise((r) => setTimeout(r, 120));
  stage.stop();
  const n = steps.length;
  assert.ok(n >= 1, 'at least one frame');
  for (const [dt] of steps) assert.ok(dt >= 0 && dt <= 0.1);
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(steps.length, n);
});
