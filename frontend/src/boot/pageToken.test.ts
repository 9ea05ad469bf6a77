import { afterEach, describe, expect, it, vi } from 'vitest'
import { autopilotApi } from '../api/autopilotApi'
import { dagApi } from '../api/dagApi'
import { API_TOKEN_HEADER, setApiToken } from '../api/http/clients'
import { stubEventStreams } from '../lib/testing/fakeEventStreams'
import { adoptPageToken, PAGE_TOKEN_KEY } from './pageToken'

function page(href: string, stored?: string) {
  const items = new Map<string, string>(stored === undefined ? [] : [[PAGE_TOKEN_KEY, stored]])
  const addresses: string[] = []
  return {
    location: { href },
    history: {
      state: { position: 1 },
      replaceState: (_state: unknown, _unused: string, url?: string) => void addresses.push(url ?? ''),
    },
    store: {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => void items.set(key, value),
    },
    items,
    addresses,
  }
}

afterEach(() => {
  setApiToken('')
  vi.unstubAllGlobals()
})

describe('the page token', () => {
  it("is taken out of the first address, kept in this origin's storage, and the rest of the address stays", () => {
    const first = page('http://127.0.0.1:8005/book/b1/workbench?chapter=2&token=f00d&tab=bible#x')
    expect(adoptPageToken(first.location, first.history, first.store)).toBe('f00d')
    expect(first.addresses).toEqual(['/book/b1/workbench?chapter=2&tab=bible#x'])
    expect(first.items.get(PAGE_TOKEN_KEY)).toBe('f00d')
  })

  it.each([
    ['a later visit without one reads the stored token', 'http://127.0.0.1:8005/', 'cafe', 'cafe', 0],
    ['a new token replaces the stored one', 'http://127.0.0.1:8005/?token=beef', 'cafe', 'beef', 1],
    [
      'an empty one is dropped from the address and changes nothing',
      'http://127.0.0.1:8005/?token=',
      'cafe',
      'cafe',
      1,
    ],
    ['nothing anywhere gives none', 'http://127.0.0.1:8005/', undefined, '', 0],
  ])('%s', (_case, href, stored, expected, rewrites) => {
    const visit = page(href, stored)
    expect(adoptPageToken(visit.location, visit.history, visit.store)).toBe(expected)
    expect(visit.addresses.length).toBe(rewrites)
  })

  it('works without storage for as long as the page lives', () => {
    const visit = page('http://127.0.0.1:8005/?token=f00d')
    const refusing = {
      getItem: () => {
        throw new Error('blocked')
      },
      setItem: () => {
        throw new Error('blocked')
      },
    }
    expect(adoptPageToken(visit.location, visit.history, refusing)).toBe('f00d')
  })

  it('goes with every event stream as a header, never in its address', () => {
    const streams = stubEventStreams()
    setApiToken('f 00d')
    const handlers = { onEvent: () => undefined }
    for (const stream of [
      dagApi.openEvents('n1', handlers),
      autopilotApi.openStream('n1', 57, handlers),
      autopilotApi.openLogStream('n1', handlers),
    ])
      stream.close()
    expect(
      streams.opened.map((stream) => [stream.url, new Headers(stream.init.headers).get(API_TOKEN_HEADER)]),
    ).toEqual([
      ['/api/v1/dag/events?novel_id=n1', 'f 00d'],
      ['/api/v1/autopilot/n1/stream?after_seq=57', 'f 00d'],
      ['/api/v1/autopilot/n1/log-stream', 'f 00d'],
    ])
  })
})
