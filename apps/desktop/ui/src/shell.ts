// The page side of the desktop shell, as its page script defines it on
// window.__QUARRIN_SHELL__: invoke, callbacks, event listening, channels and resources.
// The interface reaches the native side only through these helpers.

export interface ShellBridge {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  Channel: new <T>(onMessage?: (message: T) => void) => ShellChannel<T>;
  listen<T>(event: string, handler: (event: EventDelivery<T>) => void): Promise<() => Promise<void>>;
  closeResource(rid: number): Promise<void>;
  inShell: boolean;
  // The font families the web engine finds by name on this system.
  fontFamilies?: readonly string[];
}

export interface ShellChannel<T> {
  id: number;
  onmessage: (message: T) => void;
}

export interface EventDelivery<T> {
  event: string;
  id: number;
  payload: T;
}

declare global {
  interface Window {
    __QUARRIN_SHELL__?: ShellBridge;
  }
}

function bridge(): ShellBridge {
  const shell = typeof window === 'undefined' ? undefined : window.__QUARRIN_SHELL__;
  if (!shell) throw new Error('the desktop shell is not available');
  return shell;
}

// Whether the page runs inside the desktop shell.
export function inShell(): boolean {
  return typeof window !== 'undefined' && window.__QUARRIN_SHELL__?.inShell === true;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(command, args);
}

// Subscribes to an event; resolves to the function that ends the subscription.
export function listen<T>(event: string, handler: (event: EventDelivery<T>) => void): Promise<() => Promise<void>> {
  return bridge().listen<T>(event, handler);
}

export function closeResource(rid: number): Promise<void> {
  return bridge().closeResource(rid);
}

export function newChannel<T>(onMessage: (message: T) => void): ShellChannel<T> {
  return new (bridge().Channel)<T>(onMessage);
}
