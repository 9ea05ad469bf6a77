// The page's messages (the toasts at the top of the window). A toast lives three seconds; a scenario that looks
// for it after its click returns finds it gone when the host is busy (two cores beside the backend suites: the
// click came back later than the toast went). So every page a scenario opens records each message as it shows,
// and a scenario waits for the record instead of the toast still being on the screen.

/** Runs in every document of the scenario's browser context (support/browser.mjs adds it). */
export function recordMessages() {
  const shown = []
  const lastText = new WeakMap()
  const scan = () => {
    for (const element of document.querySelectorAll('.n-message')) {
      const text = (element.textContent ?? '').replace(/\s+/g, ' ').trim()
      if (text === '' || lastText.get(element) === text) continue
      lastText.set(element, text)
      shown.push({ text, claimed: false })
    }
  }
  Object.defineProperty(window, '__vellumorMessages', { value: shown })
  new MutationObserver(scan).observe(document, { childList: true, subtree: true, characterData: true })
}

// One request and what it shows took under two seconds on two busy cores; the bound is for a far slower host.
export const MESSAGE_WAIT_MS = 60000

/**
 * Waits until the page shows a message containing `text` that no earlier wait of the scenario took, and takes it:
 * two saves wait for two "保存成功", not one. A message that came and went before the wait began counts.
 */
export async function messageShown(page, text, { timeout = MESSAGE_WAIT_MS } = {}) {
  try {
    await page.waitForFunction(
      (wanted) => {
        const record = (window.__vellumorMessages ?? []).find((shown) => !shown.claimed && shown.text.includes(wanted))
        if (record) record.claimed = true
        return Boolean(record)
      },
      text,
      { timeout, polling: 100 },
    )
  } catch (error) {
    const seen = await shownMessages(page).catch(() => [])
    const listed = seen.length > 0 ? seen.map((shown) => `"${shown}"`).join(', ') : 'none'
    throw new Error(`the message "${text}" did not show within ${timeout / 1000} s; the page showed: ${listed}`, {
      cause: error,
    })
  }
}

/** Every message the page has shown since it was loaded, in order, gone or not. */
export async function shownMessages(page) {
  return page.evaluate(() => (window.__vellumorMessages ?? []).map((shown) => shown.text))
}
