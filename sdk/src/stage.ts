// The stage: one per page. It owns the scene store, the frame loop and the
// bridge that carries input to the page and output from it.
//
// Bridges:
//   'local'   input injected by the editor's preview agent (window event
//             "qvx:inject") or by the page itself; output goes to the console.
//   'mock'    input only from the page itself; output and view reports are
//             kept in `stage.output.sent` and `stage.views.reported`.
//   'pointer' like 'local', and every pointer press on the target becomes
//             the input {device: "pointer", channel: "press"}.
//   'http'    the preview server: input arrives on the event stream
//             "/api/events"; injected input is posted to "/api/input" (or
//             "/api/device/input" when it names a device), output to
//             "/api/output", view reports to "/api/view".
import { SceneStore } from './scene.js';

export type BridgeKind = 'http' | 'mock' | 'pointer' | 'local';

export interface InputEvent {
  device?: string;
  module?: number;
  channel?: string;
  value?: unknown;
  t?: number;
  [field: string]: unknown;
}

export interface OutputEvent {
  device?: string;
  module?: number;
  channel?: string;
  value?: unknown;
  durationMs?: number;
  [field: string]: unknown;
}

export type InputHandler = (event: InputEvent) => void;
export type FrameHandler = (dt: number, elapsed: number) => void;

export interface StageOptions {
  bridge?: BridgeKind;
  // Inputs by key ("device.channel" or "device.module.channel"); an input
  // set to false is dropped. Absent: every input is on.
  inputs?: Record<string, boolean>;
  design?: [number, number];
  // Address of the preview server for the 'http' bridge; default: the page's
  // own origin.
  base?: string;
  // What the 'pointer' bridge listens on; default: the window.
  pointerTarget?: EventTarget;
}

export interface Stage {
  readonly bridge: BridgeKind;
  readonly design: { width: number; height: number };
  readonly scene: SceneStore;
  readonly input: {
    on(handler: InputHandler): () => void;
    inject(event: InputEvent): void;
    // The inputs the preview server announced ('http' bridge), by key.
    readonly available: Record<string, unknown>;
  };
  readonly output: {
    send(event: OutputEvent): void;
    readonly sent: OutputEvent[];
  };
  readonly views: {
    report(view: unknown): void;
    readonly reported: unknown[];
  };
  loop(handler: FrameHandler): () => void;
  start(): void;
  stop(): void;
  readonly running: boolean;
}

export const BRIDGES: readonly BridgeKind[] = ['http', 'mock', 'pointer', 'local'];

export function inputKey(event: InputEvent): string {
  const device = event.device ?? '';
  const channel = event.channel ?? '';
  return event.module === undefined ? `${device}.${channel}` : `${device}.${event.module}.${channel}`;
}

interface SourceLike {
  addEventListener(type: string, listener: (ev: { data?: unknown }) => void): void;
  close(): void;
}

type SourceCtor = new (url: string) => SourceLike;

export function createStage(options: StageOptions = {}): Stage {
  const bridge: BridgeKind = options.bridge ?? 'local';
  if (!BRIDGES.includes(bridge)) {
    throw new Error(`unknown bridge ${String(bridge)}`);
  }
  const design = {
    width: options.design?.[0] ?? 1920,
    height: options.design?.[1] ?? 1080,
  };
  const base = (options.base ?? '').replace(/\/+$/, '');
  const scene = new SceneStore();
  const inputHandlers = new Set<InputHandler>();
  const frameHandlers = new Set<FrameHandler>();
  const sent: OutputEvent[] = [];
  const reported: unknown[] = [];
  let available: Record<string, unknown> = {};
  let running = false;
  let timer: ReturnType<typeof setTimeout> | number | undefined;
  let source: SourceLike | undefined;
  const detach: Array<() => void> = [];
  let last = 0;
  let elapsed = 0;

  const deliver = (event: InputEvent): void => {
    if (options.inputs && options.inputs[inputKey(event)] === false) {
      return;
    }
    for (const handler of [...inputHandlers]) {
      handler(event);
    }
  };

  const post = (path: string, body: unknown): void => {
    void fetch(`${base}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).catch(() => undefined);
  };

  const now = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now());
  const raf: ((cb: (t: number) => void) => number) | undefined =
    typeof requestAnimationFrame === 'function' ? requestAnimationFrame : undefined;

  const frame = (): void => {
    if (!running) return;
    const t = now();
    const dt = Math.min(Math.max((t - last) / 1000, 0), 0.1);
    last = t;
    elapsed += dt;
    for (const handler of [...frameHandlers]) {
      handler(dt, elapsed);
    }
    if (running) schedule();
  };
  const schedule = (): void => {
    timer = raf ? raf(frame) : setTimeout(frame, 16);
  };

  const listen = (target: EventTarget | undefined, type: string, fn: (ev: Event) => void): void => {
    if (!target) return;
    target.addEventListener(type, fn);
    detach.push(() => target.removeEventListener(type, fn));
  };

  const connect = (): void => {
    const win: EventTarget | undefined = typeof window !== 'undefined' ? window : undefined;
    if (bridge === 'local' || bridge === 'pointer') {
      listen(win, 'qvx:inject', (ev) => {
        const detail = (ev as CustomEvent<unknown>).detail;
        if (detail && typeof detail === 'object') deliver(detail as InputEvent);
      });
    }
    if (bridge === 'pointer') {
      listen(options.pointerTarget ?? win, 'pointerdown', (ev) => {
        const p = ev as PointerEvent;
        deliver({ device: 'pointer', channel: 'press', value: 1, x: p.clientX, y: p.clientY, t: Date.now() });
      });
    }
    if (bridge === 'http') {
      const Ctor = (globalThis as { EventSource?: SourceCtor }).EventSource;
      if (!Ctor) return;
      source = new Ctor(`${base}/api/events`);
      source.addEventListener('ready', (ev) => {
        try {
          const data = JSON.parse(String(ev.data)) as { inputs?: Record<string, unknown> };
          available = data.inputs ?? {};
        } catch {
          available = {};
        }
      });
      source.addEventListener('input', (ev) => {
        try {
          const data: unknown = JSON.parse(String(ev.data));
          if (data && typeof data === 'object' && !Array.isArray(data)) deliver(data as InputEvent);
        } catch {
          // a message that is no JSON is not an input
        }
      });
    }
  };

  const stage: Stage = {
    bridge,
    design,
    scene,
    input: {
      on(handler) {
        inputHandlers.add(handler);
        return () => inputHandlers.delete(handler);
      },
      inject(event) {
        if (bridge === 'http') {
          post(event.device !== undefined ? '/api/device/input' : '/api/input', event);
        } else {
          deliver(event);
        }
      },
      get available() {
        return available;
      },
    },
    output: {
      send(event) {
        if (bridge === 'http') post('/api/output', event);
        else if (bridge === 'mock') sent.push(event);
        else console.info('[stage:output]', JSON.stringify(event));
      },
      sent,
    },
    views: {
      report(view) {
        if (bridge === 'http') post('/api/view', view);
        else if (bridge === 'mock') reported.push(view);
      },
      reported,
    },
    loop(handler) {
      frameHandlers.add(handler);
      return () => frameHandlers.delete(handler);
    },
    start() {
      if (running) return;
      running = true;
      last = now();
      connect();
      schedule();
    },
    stop() {
      if (!running) return;
      running = false;
      if (timer !== undefined) {
        if (raf && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(timer as number);
        else clearTimeout(timer as ReturnType<typeof setTimeout>);
        timer = undefined;
      }
      for (const off of detach.splice(0)) off();
      source?.close();
      source = undefined;
    },
    get running() {
      return running;
    },
  };
  return stage;
}
