// The page's requests on their way. A view that follows the backend live (the autopilot's log and its events)
// keeps an event stream open for as long as it shows, so the browser's own "network idle" never comes there;
// what a scenario waits for is that the view's reads have answered (or failed), the streams left open aside.

const pending = new WeakMap()

/** An event stream read with GET stays open while the view follows it; a POSTed one ends with its answer. */
const isLiveStream = (request) =>
  request.method() === 'GET' && (request.headers().accept ?? '').includes('text/event-stream')

/** Keeps the requests of `context`'s pages that are on their way (support/browser.mjs calls it for each context). */
export function trackRequests(context) {
  const open = new Set()
  pending.set(context, open)
  context.on('request', (request) => {
    if (!isLiveStream(request)) open.add(request)
  })
  const done = (request) => open.delete(request)
  context.on('requestfinished', done)
  context.on('requestfailed', done)
}

// One read of a view answered within two seconds on two busy cores; the bound is for a far slower host.
const SETTLE_WAIT_MS = 60000
// As long as a browser's "network idle": a read that starts another right after its answer still counts.
const QUIET_MS = 500

/**
 * Waits until none of the page's requests but its live event streams has been on its way for half a second: the
 * view's first reads have answered or failed, and what they show is on the page.
 */
export async function requestsSettled(page, { timeout = SETTLE_WAIT_MS } = {}) {
  const open = pending.get(page.context())
  if (!open) throw new Error('requestsSettled: the page was not opened through support/browser.mjs')
  const deadline = Date.now() + timeout
  let quietSince = Date.now()
  for (;;) {
    const mine = [...open].filter((request) => {
      try {
        return request.frame().page() === page
      } catch {
        // A request of no frame (a service worker's) is no read of the page.
        return false
      }
    })
    if (mine.length) quietSince = Date.now()
    else if (Date.now() - quietSince >= QUIET_MS) return
    if (Date.now() > deadline) {
      throw new Error(`requestsSettled: still on their way after ${timeout} ms: ${mine.map((request) => request.url()).join(', ')}`)
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}
