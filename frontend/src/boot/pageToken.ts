/**
 * The API token of a page that the backend serves itself. The author opens the address the backend printed
 * ("…/?token=…"); the page takes the token out of its address before anything else reads it (history and the
 * router never see it) and keeps it in this origin's local storage. That storage is bound to scheme, host and
 * port: a cookie would not be, and would go to every other web server on 127.0.0.1 the author visits.
 */

export const PAGE_TOKEN_KEY = 'vellumor.api-token'
const QUERY_NAME = 'token'

interface PageLocation {
  href: string
}
interface PageHistory {
  state: unknown
  replaceState(data: unknown, unused: string, url?: string): void
}
type KeyValueStore = Pick<Storage, 'getItem' | 'setItem'>

/**
 * The token for this page: the one in its address (which is then stored and removed from the address), else the
 * stored one, else ''. Never throws: without storage the token lasts as long as the page.
 */
export function adoptPageToken(location: PageLocation, history: PageHistory, store: KeyValueStore | undefined): string {
  let url: URL
  try {
    url = new URL(location.href)
  } catch {
    return readStored(store)
  }
  const given = url.searchParams.get(QUERY_NAME)
  if (given === null) return readStored(store)
  url.searchParams.delete(QUERY_NAME)
  try {
    history.replaceState(history.state, '', url.pathname + url.search + url.hash)
  } catch {
    // An address that cannot be rewritten keeps the token in view; the requests still work.
  }
  const token = given.trim()
  if (!token) return readStored(store)
  try {
    store?.setItem(PAGE_TOKEN_KEY, token)
  } catch {
    // Storage refused (private mode): the token lasts as long as the page.
  }
  return token
}

function readStored(store: KeyValueStore | undefined): string {
  try {
    return store?.getItem(PAGE_TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

/** The browser's own location, history and local storage, each when it can be reached. */
export function adoptBrowserPageToken(): string {
  if (typeof window === 'undefined') return ''
  let store: KeyValueStore | undefined
  try {
    store = window.localStorage
  } catch {
    store = undefined
  }
  return adoptPageToken(window.location, window.history, store)
}
