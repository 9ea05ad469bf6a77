// The project's fake model gateway (tools/fake_model_server) as a child process: an OpenAI-compatible endpoint
// on loopback that accepts one key and lists what reached it.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { repoRoot } from './backend.mjs'

// `mockAnswers`: calls with no queued answer get the keyless mock's answer to their prompt (a book's whole
// autopilot runs against the gateway), streamed pieces `pieceDelayMs` apart and whole answers `answerDelayMs` late.
export async function startFakeModel(key, { mockAnswers = false, pieceDelayMs = 0, answerDelayMs = 0 } = {}) {
  const binary = gatewayBinary()
  const args = ['--key', key]
  if (mockAnswers) args.push('--mock-answers', '--piece-delay-ms', String(pieceDelayMs), '--answer-delay-ms', String(answerDelayMs))
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const port = await new Promise((done, fail) => {
    child.once('error', fail)
    child.once('exit', (code) => fail(new Error(`fake_model_serve exited with ${code}`)))
    createInterface({ input: child.stdout }).once('line', (line) => done(Number(line)))
  })
  const origin = `http://127.0.0.1:${port}`
  return {
    origin,
    /** Queues the texts the next model calls answer, one per call, in order. */
    async answer(...texts) {
      const response = await fetch(`${origin}/__answers`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ answers: texts }),
      })
      if (!response.ok) throw new Error(`queueing answers failed: ${response.status}`)
    },
    /** Queues the texts that the next calls whose prompt carries `marker` answer, before any plain queued one. */
    async answerFor(marker, ...texts) {
      const response = await fetch(`${origin}/__answers`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ answers: texts, marker }),
      })
      if (!response.ok) throw new Error(`queueing answers for "${marker}" failed: ${response.status}`)
    },
    /**
     * Holds the next call whose prompt carries `marker`: a streamed answer stops after `afterPieces` pieces, a
     * whole one before it is sent, until `release(marker)`. A stage held this way cannot slip past a check.
     */
    async hold(marker, afterPieces = 0) {
      const response = await fetch(`${origin}/__hold`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ marker, after_pieces: afterPieces }),
      })
      if (!response.ok) throw new Error(`holding failed: ${response.status}`)
    },
    /** Resolves once a call stands at the hold of `marker`. */
    async reached(marker, timeoutMs = 180000) {
      const until = Date.now() + timeoutMs
      while (Date.now() < until) {
        const holds = await (await fetch(`${origin}/__holds`)).json()
        if (holds.some((hold) => hold.marker === marker && hold.standing)) return
        await new Promise((done) => setTimeout(done, 100))
      }
      throw new Error(`no call reached the hold "${marker}" within ${timeoutMs} ms`)
    },
    /** Lets the call held at `marker` go on. */
    async release(marker) {
      const response = await fetch(`${origin}/__release`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ marker }),
      })
      if (!response.ok) throw new Error(`releasing failed: ${response.status}`)
    },
    /** Every request the gateway received: method, path and the key it carried. */
    requests: async () => (await fetch(`${origin}/__requests`)).json(),
    async stop() {
      if (child.exitCode !== null) return
      const exited = new Promise((done) => child.once('exit', done))
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
      await exited
      clearTimeout(timer)
    },
  }
}

/**
 * Points the backend's active model connection at `gateway` with `key` (the console scenario covers doing this by
 * hand); a key the gateway does not hold makes every model call a refused one (401).
 */
export async function useGateway(origin, gateway, key) {
  const panel = await (await fetch(`${origin}/api/v1/llm-control`)).json()
  const config = panel.config
  const active = config.profiles.find((profile) => profile.id === config.active_profile_id)
  Object.assign(active, { protocol: 'openai', base_url: `${gateway.origin}/v1`, api_key: key, model: 'fake-writer-1' })
  const saved = await fetch(`${origin}/api/v1/llm-control`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(config) })
  if (saved.status !== 200) throw new Error(`pointing the model at the gateway answered ${saved.status}: ${await saved.text()}`)
}

export const GATEWAY_MISSING = 'skipped: fake_model_serve is not built (it is built with the tests)'

/**
 * The gateway, or undefined (with the reason printed) when its program is not built; scenarios then skip. A built
 * gateway that does not start fails the scenario instead: that is a fault, not a missing tool.
 */
export async function startFakeModelIfBuilt(key, options) {
  const binary = gatewayBinary()
  if (!existsSync(binary)) {
    console.log(`# ${GATEWAY_MISSING}: ${binary} does not exist`)
    return undefined
  }
  return startFakeModel(key, options)
}

function gatewayBinary() {
  const backendBinary = process.env.VELLUMOR_BACKEND_BIN ?? join(repoRoot, 'build', 'bin', 'vellumor-backend')
  return process.env.VELLUMOR_FAKE_MODEL_BIN ?? join(dirname(backendBinary), 'fake_model_serve')
}
