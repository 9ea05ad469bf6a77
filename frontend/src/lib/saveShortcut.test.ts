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
})

describe('singleFlight', () => {
  function harness() {
    const finishers: Array<(failed?: boolean) => void> = []
    let changed = false
    const save = singleFlight(
      () =>
        new Promise<void>((resolve, reject) =>
          finishers.push((failed) => (failed ? reject(new Error('x')) : resolve())),
        ),
      () => changed,
    )
    return { save, finishers, setChanged: (value: boolean) => (changed = value) }
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

  it('sends one request for presses during a save when nothing changed meanwhile', async () => {
    const { save, finishers } = harness()
    const first = save.run()
    void save.run()
    void save.run()
    expect(finishers).toHaveLength(1)
    expect(save.running()).toBe(true)
    finishers[0]!()
    await first
    await settle()
    expect(finishers).toHaveLength(1)
    expect(save.running()).toBe(false)
  })

  it('runs one more save after the running one when texts changed and a press came meanwhile', async () => {
    const { save, finishers, setChanged } = harness()
    void save.run()
    setChanged(true)
    void save.run()
    void save.run()
    finishers[0]!()
    await settle()
    expect(finishers).toHaveLength(2)
    setChanged(false)
    finishers[1]!()
    await settle()
    expect(finishers).toHaveLength(2)
  })

  it('allows the next save after a failure', async () => {
    const { save, finishers } = harness()
    const first = save.run()
    finishers[0]!(true)
    await expect(first).rejects.toThrow('x')
    void save.run()
    expect(finishers).toHaveLength(2)
  })
})
