// Time from a click on a book whose setup wizard is unfinished to the wizard on screen (its chunk loaded and
// mounted), in headless Chromium against the real backend. Prints the median of several openings; asserts nothing.
import { join } from 'node:path'
import { createNovel, repoRoot, startBackend } from '../e2e/support/backend.mjs'
import { openBrowser } from '../e2e/support/browser.mjs'

const RUNS = 7
const backend = await startBackend({ uiDir: join(repoRoot, 'frontend', 'dist') })
const browser = await openBrowser()
const samples = []
try {
  await createNovel(backend.origin, { novel_id: 'bench-wizard', title: '基准', author: '作者', premise: '基准。', target_chapters: 10 })
  const { page } = browser
  for (let run = 0; run < RUNS; run += 1) {
    // A fresh page load each time, so the chunk comes over the wire (from the HTTP cache after the first run).
    await page.goto(backend.origin + '/')
    const card = page.locator('[data-slug="bench-wizard"]')
    await card.waitFor()
    // Both marks are taken inside the page, so the driver's own round trips do not count.
    await page.evaluate(() => {
      const marks = (window.__wizardMarks = {})
      document.addEventListener('click', () => (marks.click ??= performance.now()), { capture: true, once: true })
      new MutationObserver(() => {
        if (marks.shown === undefined && document.querySelector('.vellumor-wizard')) marks.shown = performance.now()
      }).observe(document.body, { childList: true, subtree: true })
    })
    await card.click({ position: { x: 20, y: 20 } })
    await page.locator('.vellumor-wizard').waitFor()
    const { click, shown } = await page.evaluate(() => window.__wizardMarks)
    if (click !== undefined && shown !== undefined) samples.push(shown - click)
  }
} finally {
  await browser.close()
  await backend.stop()
}
samples.sort((a, b) => a - b)
const median = samples[Math.floor(samples.length / 2)]
if (median !== undefined) console.log(`setup wizard: on screen ${median.toFixed(1)} ms after the click (median of ${samples.length}; budget 300 ms)`)
else console.log('setup wizard: no measurement')
