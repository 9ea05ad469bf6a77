import { describe, expect, it } from 'vitest'
import { createStatusReads, settleAction } from './cockpitStatusReads'

// A backend in miniature: each status read waits until the test answers it, even after it was aborted (as a loaded
// machine's answer may already be on its way), and every status the cockpit would show is recorded in order.
function harness() {
  const pending: Array<{ answer: (status: string) => void; fail: (error: unknown) => void; aborted: () => boolean }> =
    []
  const shown: string[] = []
  const failures: unknown[] = []
  const settled: boolean[] = []
  const reads = createStatusReads<string>({
    read: (signal) =>
      new Promise<string>((answer, fail) => {
        pending.push({ answer, fail, aborted: () => signal.aborted })
      }),
    answered: (status) => shown.push(status),
    failed: (error) => failures.push(error),
    settled: (current) => settled.push(current),
  })
  const sent = (index: number) => {
    const read = pending[index]
    if (!read) throw new Error(`read ${index} was not sent`)
    return read
  }
  return { reads, pending, sent, shown, failures, settled }
}

function deferred<T = void>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)))
  return { promise, resolve, reject }
}

const flush = () => new Promise((done) => setTimeout(done, 0))

describe('cockpit status reads', () => {
  it('a timer read is not doubled while one is in flight', async () => {
    const { reads, pending, sent, shown } = harness()
    const first = reads.poll()
    void reads.poll()
    expect(pending).toHaveLength(1)
    sent(0).answer('running')
    await first
    expect(shown).toEqual(['running'])
  })

  // Fault: the cockpit set 已停止 itself when the author lifted a suspension, before the backend had done it; a
  // read of the book at that moment still found it suspended.
  it('an action shows nothing until its answer, then only a read sent after it', async () => {
    const { reads, pending, sent, shown, settled } = harness()
    // A timer's read is on its way when the author clicks: it will bring the book as it was.
    void reads.poll()
    const backend = deferred<string>()
    const action = settleAction(() => backend.promise, reads)
    await flush()
    expect(shown).toEqual([])
    expect(pending).toHaveLength(1)
    sent(0).answer('error')
    await flush()
    expect(shown).toEqual(['error'])

    backend.resolve('done')
    await flush()
    expect(pending).toHaveLength(2)
    sent(1).answer('stopped')
    await expect(action).resolves.toEqual({ ok: true, value: 'done' })
    expect(shown).toEqual(['error', 'stopped'])
    expect(settled.at(-1)).toBe(true)
  })

  it('a read from before the action that answers after it is dropped', async () => {
    const { reads, pending, sent, shown, failures, settled } = harness()
    void reads.poll()
    const backend = deferred<string>()
    const action = settleAction(() => backend.promise, reads)
    backend.resolve('done')
    await flush()
    expect(pending).toHaveLength(2)
    expect(sent(0).aborted()).toBe(true)
    sent(0).answer('error')
    sent(1).answer('stopped')
    await action
    expect(shown).toEqual(['stopped'])
    expect(failures).toEqual([])
    expect(settled).toEqual([false, true])
  })

  it('a refused action still reads the status afresh and says it failed', async () => {
    const { reads, sent, shown } = harness()
    const refusal = new Error('503')
    const action = settleAction(() => Promise.reject(refusal), reads)
    await flush()
    sent(0).answer('error')
    await expect(action).resolves.toEqual({ ok: false, error: refusal })
    expect(shown).toEqual(['error'])
  })

  it('nothing is shown once the cockpit has gone', async () => {
    const { reads, sent, shown, failures } = harness()
    void reads.poll()
    reads.dispose()
    sent(0).answer('running')
    await flush()
    expect(shown).toEqual([])
    expect(failures).toEqual([])
  })
})
