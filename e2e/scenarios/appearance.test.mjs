import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { startBackend } from '../support/backend.mjs'
import { openBrowser, screenshot } from '../support/browser.mjs'
import { messageShown } from '../support/messages.mjs'

let backend
let browser

before(async () => {
  backend = await startBackend()
  browser = await openBrowser()
})
after(async () => {
  await browser?.close()
  await backend?.stop()
})

const rootState = (page) =>
  page.evaluate(() => ({
    dark: document.documentElement.classList.contains('dark'),
    theme: document.documentElement.dataset.theme,
    scale: getComputedStyle(document.documentElement).getPropertyValue('--app-font-scale').trim(),
  }))

test('the settings dialog switches the colour theme and the font size, and both survive a reload', async () => {
  const { page } = browser
  await page.goto(backend.origin + '/')
  await page.getByRole('button', { name: '应用设置' }).click()
  const dialog = page.locator('.n-modal')
  // Exact: the section's description line names both groups as well.
  await dialog.getByText('配色主题', { exact: true }).waitFor()
  await dialog.getByText('界面字号', { exact: true }).waitFor()

  for (const [label, expected] of [
    ['深色', { dark: true, theme: 'dark' }],
    ['黑金', { dark: true, theme: 'anchor' }],
    ['浅色', { dark: false, theme: 'light' }],
    ['黑金', { dark: true, theme: 'anchor' }],
  ]) {
    await dialog.getByText(label, { exact: true }).click()
    await messageShown(page, `已切换到${label}主题`)
    // The notice may show a frame before the root element takes the theme.
    await page
      .waitForFunction(
        ({ dark, theme }) =>
          document.documentElement.classList.contains('dark') === dark && document.documentElement.dataset.theme === theme,
        expected,
        { timeout: 10000 },
      )
      .catch(() => {})
    const state = await rootState(page)
    assert.deepEqual({ dark: state.dark, theme: state.theme }, expected, label)
  }
  await dialog.getByText('特大', { exact: true }).click()
  await messageShown(page, '字号已设为「特大」')
  await page
    .waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--app-font-scale').trim() === '1.25', null, {
      timeout: 10000,
    })
    .catch(() => {})
  assert.equal((await rootState(page)).scale, '1.25')
  await screenshot(page, 'settings-anchor-xlarge')

  await page.reload()
  await page.locator('[data-state="empty-library"]').waitFor()
  assert.deepEqual(await rootState(page), { dark: true, theme: 'anchor', scale: '1.25' })
})
