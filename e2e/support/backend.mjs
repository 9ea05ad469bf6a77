// The real backend binary as a child process on a free loopback port, with its own data folder.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'

export const repoRoot = resolve(import.meta.dirname, '..', '..')

// The API token of every backend started here, by port. The backend refuses requests without it; the scenarios'
// own fetch calls and the browser (support/browser.mjs) carry it without knowing.
const tokens = new Map()

/** The token of the backend that serves `url`, or undefined for any other address. */
export function tokenFor(url) {
  let parsed
  try {
    parsed = new URL(url)
  } catch {
    return undefined
  }
  if (parsed.hostname !== '127.0.0.1' && parsed.hostname !== 'localhost') return undefined
  return tokens.get(Number(parsed.port))
}

/** The token of every backend started so far, by origin (both loopback host names). */
export function tokensByOrigin() {
  return Object.fromEntries(
    [...tokens].flatMap(([port, value]) => ['127.0.0.1', 'localhost'].map((host) => [`http://${host}:${port}`, value])))
}

const plainFetch = globalThis.fetch
globalThis.fetch = (input, init = {}) => {
  const url = typeof input === 'string' || input instanceof URL ? String(input) : input.url
  const token = tokenFor(url)
  if (token === undefined) return plainFetch(input, init)
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined))
  if (!headers.has('X-Vellumor-Token')) headers.set('X-Vellumor-Token', token)
  return plainFetch(input, { ...init, headers })
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer()
    server.once('error', fail)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => done(port))
    })
  })
}

async function waitForHealth(origin, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`backend exited early with code ${child.exitCode}`)
    try {
      const response = await fetch(`${origin}/health`)
      if (response.ok) return
    } catch {
      // Not listening yet.
    }
    await new Promise((next) => setTimeout(next, 100))
  }
  throw new Error('backend did not answer /health in time')
}

// A backend root like the one staged beside the binary, but serving another UI build (e.g. the debug UI).
function stageRootWithUi(home, binary, uiDir) {
  const stagedRoot = dirname(resolve(binary))
  const root = join(home, 'root')
  mkdirSync(join(root, 'frontend'), { recursive: true })
  for (const entry of readdirSync(stagedRoot)) {
    if (entry !== 'frontend') symlinkSync(join(stagedRoot, entry), join(root, entry))
  }
  symlinkSync(resolve(uiDir), join(root, 'frontend', 'dist'))
  return root
}

/** Starts the backend; `uiDir` serves that UI build instead of the one staged beside the binary. */
/** `env` is laid over the backend's environment last (a scenario that needs the worker sets DISABLE_AUTO_DAEMON). */
export async function startBackend({ uiDir, env: extraEnv = {} } = {}) {
  const binary = process.env.VELLUMOR_BACKEND_BIN ?? join(repoRoot, 'build', 'bin', 'vellumor-backend')
  const home = mkdtempSync(join(tmpdir(), 'vellumor-e2e-'))
  // The build stages the backend root (schema, built UI, …) beside the binary,
  // so the program finds its data files as an installed one does.
  const env = { ...process.env }
  delete env.VELLUMOR_ROOT
  if (uiDir) env.VELLUMOR_ROOT = stageRootWithUi(home, binary, uiDir)
  const launchEnv = {
    ...env,
    VELLUMOR_PROD_DATA_DIR: join(home, 'data'),
    LOG_FILE: join(home, 'logs', 'vellumor.log'),
    DISABLE_AUTO_DAEMON: '1',
    ...extraEnv,
  }
  let child
  let port
  let output
  let origin
  // Scenarios run side by side: a port found free may be taken by another
  // scenario's program before this one listens on it; then another port is tried.
  for (let attempt = 1; ; attempt += 1) {
    port = await freePort()
    output = []
    child = spawn(binary, [String(port)], { cwd: home, env: launchEnv, stdio: ['ignore', 'pipe', 'pipe'] })
    const chunks = output
    child.stdout.on('data', (chunk) => chunks.push(chunk))
    child.stderr.on('data', (chunk) => chunks.push(chunk))
    origin = `http://127.0.0.1:${port}`
    try {
      await waitForHealth(origin, child, 20000)
      break
    } catch (error) {
      child.kill('SIGKILL')
      const log = Buffer.concat(output).toString()
      if (attempt < 3 && child.exitCode !== null && log.includes('端口可能已被占用')) continue
      rmSync(home, { recursive: true, force: true })
      throw new Error(`${error.message}\n${log}`)
    }
  }

  // The backend writes its token before it answers /health.
  tokens.set(port, readFileSync(join(home, 'data', 'api_token'), 'utf8'))

  async function shutDown() {
    if (child.exitCode !== null || child.signalCode !== null) return
    const exited = new Promise((done) => child.once('exit', done))
    try {
      await fetch(`${origin}/internal/shutdown`, { method: 'POST' })
    } catch {
      // Already gone.
    }
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
    await exited
    clearTimeout(timer)
  }

  async function stop() {
    await shutDown()
    tokens.delete(port)
    rmSync(home, { recursive: true, force: true })
  }

  // Kills the program at once (SIGKILL), as a crash or a power cut ends it: nothing of its shutdown runs.
  async function kill() {
    if (child.exitCode !== null || child.signalCode !== null) return
    const exited = new Promise((done) => child.once('exit', done))
    child.kill('SIGKILL')
    await exited
  }

  // Ends the program and starts it again on the same port over the same data folder, as an author's restart does
  // (`{ crash: true }`: killed instead, as a crash ends it); answers the token the new program requires (a page
  // already open keeps sending the one it holds).
  async function restart({ crash = false } = {}) {
    if (crash) await kill()
    else await shutDown()
    output.length = 0
    child = spawn(binary, [String(port)], { cwd: home, env: launchEnv, stdio: ['ignore', 'pipe', 'pipe'] })
    child.stdout.on('data', (chunk) => output.push(chunk))
    child.stderr.on('data', (chunk) => output.push(chunk))
    try {
      await waitForHealth(origin, child, 20000)
    } catch (error) {
      throw new Error(`${error.message} (restart on port ${port})\n${Buffer.concat(output).toString()}`)
    }
    const token = readFileSync(join(home, 'data', 'api_token'), 'utf8')
    tokens.set(port, token)
    return token
  }

  return { origin, port, stop, restart, kill, token: tokens.get(port), dataDir: join(home, 'data'), log: () => Buffer.concat(output).toString() }
}

/**
 * Sends one request to a route the UI calls and returns the response; fails the scenario when the backend
 * answers 404, so a route that went missing is a failure and not a scenario that quietly proves nothing.
 */
export async function requireRoute(origin, path, init) {
  const response = await fetch(origin + path, init)
  if (response.status === 404) throw new Error(`route ${init?.method ?? 'GET'} ${path} answered 404: ${await response.text()}`)
  return response
}

// Creates a book through the API the UI uses; `book` holds novel_id, title,
// author, premise and target_chapters. Fails the scenario unless created.
export async function createNovel(origin, book) {
  const created = await fetch(`${origin}/api/v1/novels/`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(book),
  })
  if (created.status !== 201) throw new Error(`creating ${book.novel_id} answered ${created.status}: ${await created.text()}`)
  return created
}

// Stores a chapter of a book through the chapter route; `chapter` holds
// chapter_id, number, title and content (the route refuses empty text).
// Fails the scenario unless created.
export async function createChapter(origin, novelId, chapter) {
  const created = await fetch(`${origin}/api/v1/novels/${novelId}/chapters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(chapter),
  })
  if (created.status !== 201) throw new Error(`creating chapter ${chapter.number} of ${novelId} answered ${created.status}: ${await created.text()}`)
  return created
}

// A book "渡口" of `texts` (chapter n holds texts[n-1], id `${novelId}-c${n}`)
// under one act of its structure tree, each chapter with its tree node.
// The chapters go first: one written into a book with an act takes its place
// in the tree by itself. Answers the chapter nodes' ids, in chapter order.
export async function createBookWithTree(origin, novelId, texts) {
  await createNovel(origin, { novel_id: novelId, title: '渡口', author: '作者', premise: '渡口的船夫记下每个过客。', target_chapters: 10 })
  for (const [index, text] of texts.entries()) {
    const number = index + 1
    await createChapter(origin, novelId, { chapter_id: `${novelId}-c${number}`, number, title: `第${number}章`, content: text })
  }
  const structure = `${origin}/api/v1/novels/${novelId}/structure/nodes`
  const post = (body) => fetch(structure, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const act = await (await post({ node_type: 'act', number: 1, title: '第一幕 渡口' })).json()
  const nodes = []
  for (let number = 1; number <= texts.length; number += 1) {
    const answer = await post({ node_type: 'chapter', number, title: `章${number}`, parent_id: act.node.id })
    if (answer.status !== 200) throw new Error(`the tree node of chapter ${number} of ${novelId} answered ${answer.status}: ${await answer.text()}`)
    nodes.push((await answer.json()).node.id)
  }
  return nodes
}
