// Debian's Chromium driven by playwright-core, headless. Under the scenario runner (support/runScenarios.mjs)
// every scenario gets a fresh context of the one browser the runner started (its own storage, cookies and
// cache, as a new profile has); a scenario run on its own starts a browser in a fresh profile removed afterwards.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium } from 'playwright-core'
import { tokensByOrigin } from './backend.mjs'
import { recordMessages } from './messages.mjs'
import { trackRequests } from './requests.mjs'

export const artifactsDir = resolve(import.meta.dirname, '..', 'artifacts')

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export const chromiumExecutable = () => process.env.CHROMIUM_BIN ?? '/usr/bin/chromium'

// Starting Chromium costs two to three seconds of CPU; a context of a running one a fraction of that, which over
// a hundred scenarios on a two-core machine is minutes.
async function newContext(options) {
  const endpoint = process.env.VELLUMOR_BROWSER_WS
  if (endpoint) {
    const browser = await chromium.connect(endpoint)
    const context = await browser.newContext(options)
    return { context, release: () => browser.close() }
  }
  const profile = mkdtempSync(join(tmpdir(), 'vellumor-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumExecutable(),
    headless: true,
    args: CHROMIUM_FLAGS,
    ...options,
  })
  return { context, release: async () => rmSync(profile, { recursive: true, force: true }) }
}

/** Runs in every document of a scenario's browser context. */
function stopMotion() {
  const add = () => {
    const style = document.createElement('style')
    style.textContent =
      '*,*::before,*::after{animation-duration:0s!important;animation-delay:0s!important;' +
      'animation-iteration-count:1!important;transition-duration:0s!important;transition-delay:0s!important}'
    ;(document.head ?? document.documentElement).appendChild(style)
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', add)
  else add()
}

/** `carryTokens: false` opens it as the browser of an author who was never given the token. */
export async function openBrowser({ carryTokens = true } = {}) {
  const { context, release } = await newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' })
  // A page of a backend started by support/backend.mjs holds that backend's token itself, as one opened at the
  // address the backend prints does (it keeps it in its origin's local storage), and sends it with every request.
  // Nothing is added to the page's requests on their way: a request the page makes without its token is refused
  // as it would be in the author's browser. (Intercepting every request to add it also cost the browser its cache
  // and a third of its work.)
  if (carryTokens) await context.addInitScript((byOrigin) => {
    const token = byOrigin[window.location.origin]
    if (!token) return
    try {
      window.localStorage.setItem('vellumor.api-token', token)
    } catch {
      // Without storage the page has no token, as in an author's browser that refuses it storage.
    }
  }, tokensByOrigin())
  // Animations and transitions end at once, as with reduced motion: a spinner or fade left running draws frames
  // for as long as a scenario waits (about a third of the browser's CPU on two cores), and no scenario watches one
  // move; the UI works the same without them.
  await context.addInitScript(stopMotion)
  // Every message a page shows is kept for the scenario to wait for (support/messages.mjs).
  await context.addInitScript(recordMessages)
  // And every request on its way, for a scenario that waits for a view's reads (support/requests.mjs).
  trackRequests(context)
  const page = context.pages()[0] ?? (await context.newPage())
  const consoleErrors = []
  page.on('pageerror', (error) => consoleErrors.push(String(error)))
  return {
    page,
    context,
    consoleErrors,
    async close() {
      await context.close()
      await release()
    },
  }
}

/** A download's content as text: read through the browser's connection, as a shared browser keeps the file. */
export async function downloadedText(download) {
  const chunks = []
  for await (const chunk of await download.createReadStream()) chunks.push(chunk)
  return Buffer.concat(chunks).toString('utf8')
}

/**
 * A full-page capture lays the page out at its whole height and scrolls it back only with the next frame it draws.
 * A page where nothing moves draws that frame late, so a click right after the capture was aimed at the button's
 * place before the page scrolled back and landed beside it. The capture scrolls the page back itself.
 */
export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true })
  const scrolled = await page.evaluate(() => [window.scrollX, window.scrollY])
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true })
  await page.evaluate(([left, top]) => window.scrollTo({ left, top, behavior: 'instant' }), scrolled)
}

// The two window sizes the author's desk is checked at.
export const WINDOW_SIZES = [
  { width: 1440, height: 900 },
  { width: 1280, height: 800 },
]

/** Screenshots the page at both window sizes (`name-1440`, `name-1280`), then returns to the first. */
export async function screenshotBothSizes(page, name) {
  for (const size of WINDOW_SIZES) {
    await page.setViewportSize(size)
    // Two frames: the layout has followed the new size.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
    await screenshot(page, `${name}-${size.width}`)
  }
  await page.setViewportSize(WINDOW_SIZES[0])
}

/**
 * Right-clicks `target` and picks `action` from the menu it opens. A menu that is still fading out keeps its options
 * in the page for a moment: the next menu opens only once the last one is gone, so a click never lands on a dead one.
 */
export async function chooseFromContextMenu(page, target, action) {
  await page.locator('.n-dropdown-menu').waitFor({ state: 'detached' })
  await target.click({ button: 'right' })
  await page.locator('.n-dropdown-menu').last().locator('.n-dropdown-option').filter({ hasText: action }).first().click()
}

/**
 * Chooses a radio of a group. While the page still loads or settles, a click on the input may be lost (a forced
 * check then fails on a busy machine); the keyboard still reaches it, and a choice that did not take is made again.
 */
export async function chooseRadio(radio) {
  for (let attempt = 1; ; attempt += 1) {
    await radio.focus()
    await radio.page().keyboard.press('Space')
    try {
      await radio.page().waitForFunction((input) => input.checked, await radio.elementHandle(), { timeout: 2000 })
      return
    } catch (error) {
      if (attempt === 5) throw error
    }
  }
}

/**
 * Clicks `target` until `shown` is visible: a click made while the view still loads may be lost, or undone when
 * the loaded view renders anew. It clicks only while `shown` is hidden, and gives each click time to show it, so a
 * toggle that opened slowly is not closed again.
 */
export async function clickUntilShown(target, shown, { attempts = 3, wait = 10000 } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    if (await shown.isVisible()) return
    await target.click()
    try {
      await shown.waitFor({ timeout: wait })
      return
    } catch (error) {
      if (attempt === attempts) throw error
    }
  }
}

// Switches a freshly opened workbench to the managed desk. `state` is what the cockpit must be before it returns.
export async function switchToManagedDesk(page, { state = 'visible' } = {}) {
  await chooseRadio(page.getByRole('radio', { name: '托管撰稿' }))
  await page.locator('[data-testid="autopilot-cockpit"]').waitFor({ state })
}
