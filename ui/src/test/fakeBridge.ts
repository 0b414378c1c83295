import type { DragDropEvent, QuorvaneBridge } from "../bridge";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  settled: boolean;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

type Responder = (args: Record<string, unknown> | undefined) => unknown;

// A bridge that records every call and leaves it pending until the test settles it, in any order,
// unless a responder for that command answers at once.
export class FakeBridge implements QuorvaneBridge {
  calls: RecordedCall[] = [];
  log: string[] = [];
  private responders = new Map<string, Responder>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private dropHandlers = new Set<(event: DragDropEvent) => void>();
  private heldListens: Array<() => void> | null = null;

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.log.push(cmd);
    return new Promise((resolve, reject) => {
      const call: RecordedCall = {
        cmd,
        args,
        settled: false,
        resolve: (v) => {
          call.settled = true;
          resolve(v);
        },
        reject: (e) => {
          call.settled = true;
          reject(e);
        },
      };
      this.calls.push(call);
      const responder = this.responders.get(cmd);
      if (responder) {
        try {
          call.resolve(responder(args));
        } catch (err) {
          call.reject(err);
        }
      }
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    this.log.push(`listen:${event}`);
    const register = () => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
    };
    const unlisten = () => this.listeners.get(event)?.delete(handler);
    if (this.heldListens) {
      return new Promise((resolve) => {
        this.heldListens!.push(() => {
          register();
          resolve(unlisten);
        });
      });
    }
    register();
    return Promise.resolve(unlisten);
  }

  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
    this.dropHandlers.add(handler);
    return Promise.resolve(() => this.dropHandlers.delete(handler));
  }

  // Answers every later call of cmd at once (a thrown value becomes the failure).
  respond(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    return this;
  }

  holdListens(): void {
    this.heldListens = [];
  }

  releaseListens(): void {
    const held = this.heldListens ?? [];
    this.heldListens = null;
    held.forEach((go) => go());
  }

  emit(event: string, payload: unknown): void {
    this.listeners.get(event)?.forEach((h) => h(payload));
  }

  drag(event: DragDropEvent): void {
    this.dropHandlers.forEach((h) => h(event));
  }

  pending(cmd?: string): RecordedCall[] {
    return this.calls.filter((c) => !c.settled && (cmd === undefined || c.cmd === cmd));
  }

  // The oldest pending call of cmd.
  next(cmd: string): RecordedCall {
    const call = this.pending(cmd)[0];
    if (!call) throw new Error(`no pending call of ${cmd}; log: ${this.log.join(", ")}`);
    return call;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.__QUORVANE_IPC__ = bridge;
  return bridge;
}

// Lets every queued promise continuation run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}
