import { describe, expect, it } from 'vitest'
import { isSaveShortcut, singleFlight } from './saveShortcut'

describe('save shortcut', () => {
  it.each([
    { event: { ctrlKey: true, metaKey: false, altKey: false, key: 's' }, expected: true },
    { event: { ctrlKey: false, metaKey: true, altKey: false, key: 'S' }, expected: true },
    { event: { ctrlKey: true, metaKey: false, altKey: true, key: 's' }, expected: false },
    { event: { ctrlKey: false, metaKey: false, altKey: false, key: 's' }, expected: false },
    { event: { ctrlKey: true, metaKey: false, altKey: false, key: 'a' }, expected: false },
  ])('reads $event.key with ctrl $event.ctrlKey meta $event.metaKey alt $event.altKey', ({ event, expected }) => {
    expect(isSaveShortcut(event)).toBe(expected)
  })

  it('runs one save at a time and allows the next once it ended, also after a failure', async () => {
    let calls = 0
    let finish: (() => void) | undefined
    let fail = false
    const save = singleFlight(() => {
      calls += 1
      return new Promise<void>((resolve, reject) => (finish = () => (fail ? reject(new Error('x')) : resolve())))
    })
    const first = save.run()
    void save.run()
    expect(calls).toBe(1)
    expect(save.running()).toBe(true)
    fail = true
    finish!()
    await expect(first).rejects.toThrow('x')
    expect(save.running()).toBe(false)
    void save.run()
    expect(calls).toBe(2)
  })
})
