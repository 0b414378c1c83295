import { useEffect, useState } from "react";

export function App() {
  const [text, setText] = useState("…");
  useEffect(() => {
    const bridge = window.__QUORVANE_IPC__;
    if (!bridge) {
      setText("__QUORVANE_IPC__ missing");
      return;
    }
    bridge.invoke("list_workspaces", {}).then(
      (list) => setText(`${(list as unknown[]).length} workspaces`),
      (e) => setText(String(e)),
    );
  }, []);
  return <main className="app-shell">{text}</main>;
}
