/**
 * The page's line to the desktop program. The shell injects a public bridge (`window.vellumorShell`) and,
 * beneath it, the web view's message handler; either one means the page runs inside the desktop window.
 * The implementation is swappable so tests can play the shell.
 */
export interface DesktopBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>
}

interface ShellWindow {
  vellumorShell?: DesktopBridge
  webkit?: { messageHandlers?: { vellumorIpc?: unknown } }
}

let detected: boolean | undefined
let injected: DesktopBridge | undefined

export function isDesktopShell(): boolean {
  if (detected !== undefined) return detected
  if (typeof window === 'undefined') return false
  const shell = window as unknown as ShellWindow
  detected = !!shell.vellumorShell || !!shell.webkit?.messageHandlers?.vellumorIpc
  return detected
}

/** Replaces the bridge (and the shell detection) — for tests, or `undefined` to go back to the window's own. */
export function setDesktopBridge(bridge: DesktopBridge | undefined, insideShell?: boolean): void {
  injected = bridge
  detected = insideShell
}

async function loadBridge(): Promise<DesktopBridge> {
  if (injected) return injected
  const shell = typeof window === 'undefined' ? undefined : (window as unknown as ShellWindow).vellumorShell
  if (!shell) throw new Error('桌面桥接不可用')
  return shell
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = await loadBridge()
  return bridge.invoke<T>(command, args)
}
