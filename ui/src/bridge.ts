export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

// The page-side bridge that the desktop shell installs before the page's own scripts run.
export interface QuorvaneBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // An event carries a state: the handler gets the newest payload at most once an animation frame,
  // and always before the answer to any call that the native side settled after it.
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QUORVANE_IPC__?: QuorvaneBridge;
  }
}
