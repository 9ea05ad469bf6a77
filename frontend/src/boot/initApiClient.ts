/**
 * Finds the backend before the app mounts. Inside the desktop window the shell knows the port (it may take a
 * while to have one); in a plain browser the backend is the page's own origin and the bases stay relative.
 */
import { apiClient, DEFAULT_API_BASE, setApiBaseUrl, setApiToken } from '../api/http/clients'
import { invoke, isDesktopShell } from './desktopBridge'

export const PORT_WAIT_MS = 30000
export const PORT_POLL_MS = 200
export const FALLBACK_PORT = 8005
const HEALTH_TIMEOUT_MS = 5000

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export async function waitForBackendPort(
  call: () => Promise<number>,
  timeoutMs: number,
  intervalMs: number,
): Promise<number | undefined> {
  const deadline = Date.now() + timeoutMs
  while (Date.now() < deadline) {
    const port = Number(await call())
    if (Number.isInteger(port) && port > 0) return port
    await sleep(intervalMs)
  }
  return undefined
}

const backendOrigin = (port: number) => `http://127.0.0.1:${port}`

async function probeHealth(origin: string): Promise<void> {
  try {
    const response = await fetch(`${origin}/health`, { signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS) })
    if (!response.ok) console.warn('[API] 后端健康检查失败，状态码:', response.status)
  } catch (error) {
    console.warn('[API] 后端健康检查异常:', error)
  }
}

/** The shell started the backend with a token of its own; without it every call but the health probe is refused. */
async function takeShellToken(): Promise<void> {
  try {
    const token = await invoke<string>('get_backend_token')
    if (typeof token === 'string' && token) setApiToken(token)
  } catch (error) {
    console.warn('[API] 桌面 IPC 调用 get_backend_token 失败，请求将不带访问令牌:', error)
  }
}

/** `pageToken`: the token a page served by the backend itself took from its address (see pageToken.ts). */
export async function initApiClient(pageToken = ''): Promise<void> {
  const askPort = () => invoke<number>('get_backend_port')
  let port: number | undefined
  try {
    const first = Number(await askPort())
    if (Number.isInteger(first) && first > 0) port = first
    else if (isDesktopShell()) {
      console.info('[API] 等待后端就绪...')
      port = await waitForBackendPort(askPort, PORT_WAIT_MS, PORT_POLL_MS)
    }
  } catch (error) {
    console.warn('[API] 桌面 IPC 调用 get_backend_port 失败，按浏览器模式使用页面同源:', error)
  }

  if (isDesktopShell()) await takeShellToken()
  if (port !== undefined) {
    const base = backendOrigin(port) + DEFAULT_API_BASE
    setApiBaseUrl(base)
    console.info('[API] 桌面模式 baseURL: ' + base)
    await probeHealth(backendOrigin(port))
  } else if (isDesktopShell()) {
    setApiBaseUrl(backendOrigin(FALLBACK_PORT) + DEFAULT_API_BASE)
    console.warn(`[API] 未能通过 IPC 取得后端端口，改用默认端口 ${FALLBACK_PORT}`)
  } else {
    setApiBaseUrl(DEFAULT_API_BASE)
    if (pageToken) setApiToken(pageToken)
  }
  if (isDesktopShell()) console.info('[API] 最终 baseURL:', apiClient.defaults.baseURL)
}
