// Runs node's test runner over the scenarios given (its arguments follow this script's) beside one Chromium that
// every scenario opens a fresh context of (support/browser.mjs), then closes the browser and exits with the
// runner's status.
import { spawn } from 'node:child_process'
import { chromium } from 'playwright-core'
import { CHROMIUM_FLAGS, chromiumExecutable } from './browser.mjs'

const server = await chromium.launchServer({ executablePath: chromiumExecutable(), headless: true, args: CHROMIUM_FLAGS })
const runner = spawn(process.execPath, ['--test', ...process.argv.slice(2)], {
  stdio: 'inherit',
  env: { ...process.env, VELLUMOR_BROWSER_WS: server.wsEndpoint() },
})
const stop = (signal) => runner.kill(signal)
process.on('SIGINT', stop)
process.on('SIGTERM', stop)
const status = await new Promise((done) => runner.on('exit', (code, signal) => done(code ?? (signal ? 1 : 0))))
await server.close()
process.exit(status)
