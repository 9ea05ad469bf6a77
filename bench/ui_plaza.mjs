// Time from the prompt plaza's answer (plaza-init) to its first card on screen, with the seeded library, in
// headless Chromium against the real backend. Prints the median of several openings; asserts nothing.
import { startBackend } from '../e2e/support/backend.mjs'
import { openBrowser } from '../e2e/support/browser.mjs'

const RUNS = 7
const backend = await startBackend()
const browser = await openBrowser()
const samples = []
try {
  const { page } = browser
  for (let run = 0; run < RUNS; run += 1) {
    await page.goto(backend.origin + '/')
    await page.locator('.vellumor-sidebar [data-action="open-prompt-plaza"]').waitFor()
    await page.evaluate(() => {
      const marks = (window.__plazaMarks = {})
      new MutationObserver(() => {
        if (marks.card === undefined && document.querySelector('.vellumor-node-card')) marks.card = performance.now()
      }).observe(document.body, { childList: true, subtree: true })
    })
    await page.locator('.vellumor-sidebar [data-action="open-prompt-plaza"]').click()
    await page.locator('.vellumor-node-card').first().waitFor()
    const { answered, card, cards } = await page.evaluate(() => ({
      answered: performance.getEntriesByType('resource').filter((entry) => entry.name.includes('/prompts/plaza-init')).at(-1)?.responseEnd,
      card: window.__plazaMarks.card,
      cards: document.querySelectorAll('.vellumor-node-card').length,
    }))
    if (answered !== undefined && card !== undefined) samples.push({ ms: card - answered, cards })
  }
} finally {
  await browser.close()
  await backend.stop()
}
samples.sort((a, b) => a.ms - b.ms)
const median = samples[Math.floor(samples.length / 2)]
if (median) console.log(`prompt plaza: ${median.cards} cards shown ${median.ms.toFixed(1)} ms after the answer (median of ${samples.length}; budget 300 ms)`)
else console.log('prompt plaza: no measurement')
