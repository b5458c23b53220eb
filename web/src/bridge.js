// The page's only road to the native side. The program injects window.__CORVANTA_IPC__ before
// any page script runs; a test can inject a stand-in with the same shape.
function ipc() {
  const bridge = window.__CORVANTA_IPC__;
  if (!bridge) throw new Error('The native bridge is not available.');
  return bridge;
}

// Resolves with the command's JSON reply; rejects with the error text.
export function invoke_command(name, args = {}, headers = undefined) {
  try {
    return ipc().invoke(name, args, headers);
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}

// Subscribes to a native event; resolves with a function that unsubscribes.
export async function listen_event(name, handler) {
  const id = await ipc().listen(name, handler);
  return () => ipc().unlisten(name, id);
}
