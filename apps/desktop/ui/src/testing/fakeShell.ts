// A stand-in for the desktop shell's page side in tests: records every invoke, answers from a
// table of responders, and delivers events to the listeners that the page made.
import type { EventDelivery, ShellBridge, ShellChannel } from '../shell';

export type Responder = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeShell {
  calls: Call[];
  respond: Record<string, Responder>;
  channels: Array<ShellChannel<unknown>>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  commands(): string[];
}

// A promise whose settling the test decides.
export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// Installs the fake as window.__QUARRIN_SHELL__. A responder's thrown value or rejected promise
// fails the call; a command without a responder answers null.
export function installFakeShell(respond: Record<string, Responder> = {}): FakeShell {
  const listeners = new Map<string, Set<(delivery: EventDelivery<unknown>) => void>>();
  let nextId = 1;
  const fake: FakeShell = {
    calls: [],
    respond,
    channels: [],
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: 0, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    commands: () => fake.calls.map((call) => call.command),
  };

  class Channel<T> implements ShellChannel<T> {
    id = nextId++;
    onmessage: (message: T) => void;
    constructor(onMessage?: (message: T) => void) {
      this.onmessage = onMessage ?? (() => {});
      fake.channels.push(this as unknown as ShellChannel<unknown>);
    }
  }

  const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    fake.calls.push({ command, args });
    const responder = fake.respond[command];
    return (responder ? await responder(args) : null) as T;
  };

  const bridge: ShellBridge = {
    invoke,
    transformCallback: () => nextId++,
    unregisterCallback: () => {},
    Channel: Channel as unknown as ShellBridge['Channel'],
    listen: async <T>(event: string, handler: (delivery: EventDelivery<T>) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = handler as (delivery: EventDelivery<unknown>) => void;
      set.add(entry);
      return async () => {
        set.delete(entry);
      };
    },
    closeResource: (rid: number) => invoke<void>('plugin:resources|close', { rid }),
    inShell: true,
  };
  Object.defineProperty(window, '__QUARRIN_SHELL__', { value: bridge, configurable: true, writable: true });
  return fake;
}

export function removeFakeShell(): void {
  delete (window as { __QUARRIN_SHELL__?: unknown }).__QUARRIN_SHELL__;
}

// Lets pending promise continuations run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
